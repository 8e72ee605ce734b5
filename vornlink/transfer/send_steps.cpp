// File transfer, sending side and master role: the master's requests,
// sending file data, the role switch, and the start and end of the
// transfer phase.
#include "log/fatal.h"
#include "transfer/execute_request.h"
#include "transfer/requests.h"
#include "transfer/transfer_log.h"
#include "transfer/work_scan.h"
#include "session/session.h"
#include "session/features.h"
#include "transfer/transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config_file.h"
#include "exec/job_notice.h"
#include "exec/work_file.h"
#include "protocols/protocol.h"
#include "session/session_stats.h"
#include "tables/hosts.h"
#include "tables/spool_names.h"
#include "log/log.h"
#include "modem/modem_file.h"
#include "tables/permissions.h"
#include "support/string_util.h"

namespace {

const char *const DIRECT = DIRECT_DATA_FILE;

bool showSpool() { return node.options[F_SHOWSPOOL] != 0; }

// The reason after "SN" or "RN", or "unknown" when none is given (control
// characters shown escaped).
std::string reasonOf(const char *reply) { return reply[2] != '\0' ? visibleText(reply + 2) : "unknown"; }

// Sends the command (none when nullptr) and reads the reply into the
// transfer buffer; the reply must be the letter and Y or N, yes tells
// which. Nothing when the reply is usable, t when the line failed, u
// (logged) for any other reply.
std::optional<ConversationState> exchange(Session &session, const char *command, char letter, bool &yes) {
  if (command != nullptr && !sendCommand(session, command)) return ConversationState::ConnectionLost;
  if (!readCommand(session)) return ConversationState::ConnectionLost;
  const char *reply = session.xfer.buffer.data();
  if (reply[0] != letter || (reply[1] != 'Y' && reply[1] != 'N')) {
    printmsg(0, "Invalid response from remote: %.50s", visibleText(reply).c_str());
    return ConversationState::Abort;
  }
  yes = reply[1] == 'Y';
  return std::nullopt;
}

// The request as it goes on the wire: the work line as it stands, or with
// sizes agreed an S with its notify field ("" when none) and the file's
// size in hexadecimal after its first seven fields, an R with the largest
// file this side takes after its first five.
std::string wireRequest(const Session &session, const std::string &line, uint64_t size) {
  if ((session.features & FEATURE_SIZES) == 0) return line;
  std::vector<std::string> words;
  for (size_t pos = 0; pos < line.size();) {
    while (pos < line.size() && isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    const size_t start = pos;
    while (pos < line.size() && !isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    if (pos > start) words.push_back(line.substr(start, pos - start));
  }
  if (words.empty()) return line;
  const char verb = words[0][0];
  const size_t fixed = verb == 'S' ? 7 : 5;
  const char *const fillers[] = {"", "", "", "", "-", DIRECT, "0666"};
  while (words.size() < fixed) words.emplace_back(fillers[words.size()]);
  std::string wire;
  for (size_t i = 0; i < fixed; ++i) wire += (i == 0 ? "" : " ") + words[i];
  if (verb == 'S') wire += " " + (words.size() > 7 ? words[7] : std::string("\"\""));
  char number[32];
  snprintf(number, sizeof number, " 0x%llx", static_cast<unsigned long long>(size));
  return wire + number;
}

// The spooled data of a request the remote will never take: it goes with
// the request (a file sent from where it lies stays, of course).
void dropSpooledData(Session &session) {
  const Request &request = session.xfer.request;
  if (!session.scan.workFile) return;
  for (const std::string *dataFile :
       {&request.dataFile, static_cast<const std::string *>(&session.xfer.execute.dataFile)}) {
    if (*dataFile == DIRECT || dataFile->empty()) continue;
    // Only a data file of the queue, beneath the spool directory.
    if (removeDataFile(remote(session), *dataFile, session.scan.workFileOwner))
      printmsg(4, "ssfile: Deleted file %s", dataFile->c_str());
  }
}

// Tells the user who queued a request that it was dropped.
void tellRequester(Session &session, const std::string &what) {
  const std::string user = session.xfer.request.user;
  if (user.empty() || user.find_first_of("!@ \t") != std::string::npos) return;
  JobNotice notice;
  notice.to = user;
  const TransferState &xfer = session.xfer;
  if (!xfer.execute.workLine.empty()) {
    notice.subject = "Job failed";
    notice.body = "Your job for " + std::string(remote(session)) + " (" + visibleText(xfer.execute.command) +
                  ")\n" + what + "\n";
  } else {
    notice.subject = "File transfer failed";
    notice.body = "Your request to send " + visibleText(xfer.request.source) + " to " + remote(session) +
                  "!" + visibleText(xfer.request.destination) + "\n" + what + "\n";
  }
  std::string problem;
  if (!sendNotice(notice, problem))
    printmsg(0, "ssfile: cannot tell %s: %s", visibleText(user).c_str(), problem.c_str());
}

// Writes the lines to a temporary file in the spool directory and renames
// it over the work file, so that a reader sees either the old or the new
// work file, never a half-written one.
bool rewriteWorkFile(Session &session, const std::vector<std::string> &lines) {
  std::string tempName;
  FilePtr out = openTempIn(node.spooldir != nullptr ? node.spooldir : ".", 0600, tempName);
  if (!out) {
    printmsg(0, "newrequest: Cannot create a temporary file to rewrite %s",
             session.scan.workFileName.c_str());
    PRINTERR(node.spooldir);
    return false;
  }
  // The rewritten file is still the request of the user who queued it:
  // its owner (whose rights the checks of its requests judge by) and its
  // mode are kept. Where this account cannot give a file away the work
  // file stays as it is: a file of the daemon's own would lend its
  // requests the daemon's rights.
  if (session.scan.workFileOwner != geteuid()) {
    const int fd = fileno(out.get());
    if (fchmod(fd, session.scan.workFileMode & 0640) != 0 ||
        fchown(fd, session.scan.workFileOwner, session.scan.workFileGroup) != 0) {
      printmsg(0, "newrequest: %s stays as it is: the rewritten file cannot be given to user %lu (%s)",
               session.scan.workFileName.c_str(), static_cast<unsigned long>(session.scan.workFileOwner),
               strerror(errno));
      out.reset();
      REMOVE_FILE(tempName.c_str());
      return false;
    }
  }
  bool ok = true;
  for (const std::string &line : lines)
    if (fputs(line.c_str(), out.get()) == EOF || fputc('\n', out.get()) == EOF) ok = false;
  if (fflush(out.get()) != 0 || fsync(fileno(out.get())) != 0) ok = false;
  // Renamed and removed while still open: the file's lock keeps another
  // daemon's clean-up (files/stale_temps.h) from taking it before then.
  if (ok && renameFile(tempName.c_str(), session.scan.workFileName.c_str()) != 0) ok = false;
  if (!ok) {
    printmsg(0, "newrequest: Unable to rewrite work file %s", session.scan.workFileName.c_str());
    PRINTERR(session.scan.workFileName.c_str());
    REMOVE_FILE(tempName.c_str());
    return false;
  }
  // out is closed on return; its data is on the disk already (fsync
  // above), so a failing close loses nothing.
  printmsg(4, "newrequest: Rewrote %s with %zu request(s) still queued", session.scan.workFileName.c_str(),
           lines.size());
  return true;
}

}  // namespace

// A copy the remote could not store: the request stays queued. The work
// file is rewritten at once with this line, the lines kept before it and
// the lines not yet read, so that the request survives whatever happens to
// the rest of the conversation.
void keepCurrentRequest(Session &session) {
  TransferState &xfer = session.xfer;
  if (!session.scan.workFile) return;
  xfer.keptLines.push_back(xfer.line);
  if (!xfer.execute.workLine.empty()) xfer.keptLines.push_back(xfer.execute.workLine);
  std::vector<std::string> lines = xfer.keptLines;
  const long position = ftell(session.scan.workFile.get());
  char *text = nullptr;
  size_t room = 0;
  for (ssize_t got; (got = getline(&text, &room, session.scan.workFile.get())) >= 0;) {
    std::string line(text, static_cast<size_t>(got));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(std::move(line));
  }
  free(text);
  if (position >= 0) {
    clearerr(session.scan.workFile.get());
    fseek(session.scan.workFile.get(), position, SEEK_SET);
  }
  // Kept back for this conversation even when it could not be rewritten:
  // it is not offered again before the next call.
  rewriteWorkFile(session, lines);
  xfer.keptFiles.insert(session.scan.workFileName);
}

namespace {

// The work file is finished: removed, or rewritten with the requests kept
// back by a failed copy.
void finishWorkFile(Session &session) {
  TransferState &xfer = session.xfer;
  session.scan.workFile.reset();
  if (xfer.keptLines.empty()) {
    REMOVE_FILE(session.scan.workFileName.c_str());
    return;
  }
  rewriteWorkFile(session, xfer.keptLines);
  xfer.keptFiles.insert(session.scan.workFileName);
  xfer.keptLines.clear();
}

}  // namespace

// ---- start and end ----

ConversationState beginMaster(Session &session) {
  // The nodes that agreed on file digests check every g segment too.
  session.protocol.g.checkedSegments = session.checkedSegments;
  if (session.protocol.openpk(true) != PROTO_OK) return ConversationState::Abort;
  initTransfer(session);
  return ConversationState::EnterMaster;
}

ConversationState beginSlave(Session &session) {
  session.protocol.g.checkedSegments = session.checkedSegments;
  if (session.protocol.openpk(false) != PROTO_OK) return ConversationState::ConnectionLost;
  initTransfer(session);
  return ConversationState::EnterSlave;
}

ConversationState endTransfer(Session &session) {
  keepPendingAck(session);
  session.protocol.closepk();
  closeTransferFile(session, false);
  discardTempFile(session);
  return ConversationState::Done;
}

// ---- the master's requests ----

ConversationState newrequest(Session &session) {
  TransferState &xfer = session.xfer;
  if (xfer.file) return ConversationState::Abort;
  if (!session.scan.workFile) return ConversationState::ScanForWork;

  char *text = nullptr;
  size_t room = 0;
  const ssize_t got = getline(&text, &room, session.scan.workFile.get());
  if (got < 0) {
    free(text);
    if (ferror(session.scan.workFile.get())) {
      // The file stays queued as it is.
      PRINTERR(session.scan.workFileName.c_str());
      session.scan.workFile.reset();
      xfer.keptLines.clear();
      return ConversationState::ScanForWork;
    }
    printmsg(3, "newrequest: EOF for workfile %s", session.scan.workFileName.c_str());
    finishWorkFile(session);
    return ConversationState::ScanForWork;
  }
  xfer.line.assign(text, static_cast<size_t>(got));
  free(text);

  printmsg(3, "newrequest: got command from %s", session.scan.workFileName.c_str());
  if (!xfer.line.empty() && xfer.line.back() == '\n') xfer.line.pop_back();
  if (xfer.line.size() >= xfer.buffer.size()) {
    printmsg(0, "newrequest: Request of %zu characters in %s skipped: %.50s", xfer.line.size(),
             session.scan.workFileName.c_str(), xfer.line.c_str());
    return ConversationState::NextCommand;
  }

  std::string reason;
  if (!parseRequest(xfer.line, xfer.request, reason)) {
    printmsg(0, "newrequest: Invalid request in %s skipped (%s): %.50s", session.scan.workFileName.c_str(),
             reason.c_str(), xfer.line.c_str());
    return ConversationState::NextCommand;
  }
  startRequest(session);
  switch (xfer.request.verb) {
    case 'R':
      return ConversationState::FetchFile;
    case 'S':
      takeUpExecute(session);
      return ConversationState::OfferFile;
    default:
      return ConversationState::NextCommand;
  }
}

ConversationState ssfile(Session &session) {
  TransferState &xfer = session.xfer;
  const Request &request = xfer.request;
  const bool direct = request.dataFile == DIRECT;
  std::string local;
  if (direct) {
    // The file goes straight from where the user named it: the remote's
    // permissions and the user who queued it must both allow reading it,
    // judged on the file opened.
    PermittedDirectory directory;
    const FileAccess access =
        openPermitted(session.security, request.source.c_str(), false, MissingDirectories::Fail, directory);
    if (access == FileAccess::Refused) return ConversationState::NextCommand;
    local = request.source;
    struct stat info;
    if (access == FileAccess::Granted) xfer.file = openReadableAt(directory, info);
    if (xfer.file && !ownerMayAccess(session, "ssfile", local, &info, directory.chain)) {
      xfer.file.reset();
      return ConversationState::NextCommand;
    }
  } else {
    // A spooled send: the field names a data file of the queue and nothing
    // else, opened beneath the spool directory without following links,
    // a regular file of the user who queued the work. Any other is refused
    // and the request stays queued for its owner.
    const uid_t owner = session.scan.workFile ? session.scan.workFileOwner : geteuid();
    UniqueFd data;
    struct stat info;
    const DataFileCheck check = openDataFile(remote(session), request.dataFile, owner, data, info, local);
    if (check != DataFileCheck::opened && check != DataFileCheck::missing) {
      printmsg(0, "ssfile: Data file \"%s\" of %s refused (%s): the request stays queued for user %lu",
               visibleText(request.dataFile).c_str(), session.scan.workFileName.c_str(),
               dataFileProblem(check), static_cast<unsigned long>(owner));
      if (session.scan.workFile) keepCurrentRequest(session);
      return ConversationState::NextCommand;
    }
    if (check == DataFileCheck::opened) {
      xfer.file = FilePtr(fdopen(data.get(), "rb"));
      if (xfer.file) (void)data.release();
    }
  }
  xfer.logName = visibleText(request.source);

  if (!xfer.file) {
    printmsg(0, "ssfile: Cannot open file %s (%s) from %s.",
             visibleText(direct ? request.source : request.dataFile).c_str(), visibleText(local).c_str(),
             currentDirectory.c_str());
    PRINTERR(visibleText(local).c_str());
    return ConversationState::NextCommand;
  }
  if (!bufferStream(xfer)) {
    printmsg(0, "ssfile: Cannot unbuffer file %s (%s).",
             direct ? request.source.c_str() : request.dataFile.c_str(), local.c_str());
    PRINTERR(local.c_str());
    return ConversationState::Abort;
  }

  const bool asExecute = !xfer.execute.workLine.empty();
  if (asExecute)
    printmsg(showSpool() ? 0 : 2, "Sending \"%s\" (%s) as \"%s\" with its job: %s", request.source.c_str(),
             local.c_str(), request.destination.c_str(), xfer.execute.command.c_str());
  else
    printmsg(request.source == request.dataFile && !showSpool() ? 2 : 0, "Sending \"%s\" (%s) as \"%s\"",
             request.source.c_str(), local.c_str(), request.destination.c_str());

  xfer.fileSize = sizeOf(xfer.file.get());
  bool yes = false;
  const std::string wire =
      asExecute ? executeWireRequest(session, xfer.fileSize) : wireRequest(session, xfer.line, xfer.fileSize);
  if (const auto next = exchange(session, wire.c_str(), asExecute ? 'E' : 'S', yes)) return *next;
  if (!yes) {
    const std::string reason = reasonOf(xfer.buffer.data());
    printmsg(0, "ssfile: Remote host rejected file %s, reason %s", request.destination.c_str(),
             reason.c_str());
    closeTransferFile(session, false);
    if (reason == "6") {
      // Too large for now (its free space): another call may do.
      printmsg(0, "ssfile: %s has no room for %s now; it stays queued", remote(session),
               request.destination.c_str());
      if (session.scan.workFile) keepCurrentRequest(session);
    } else if (reason == "7") {
      char size[32];
      snprintf(size, sizeof size, "%llu", static_cast<unsigned long long>(xfer.fileSize));
      printmsg(0, "ssfile: %s takes no file as large as %s (%s bytes); the request is dropped",
               remote(session), request.destination.c_str(), size);
      tellRequester(session, std::string("was refused by ") + remote(session) + ": the file (" + size +
                                 " bytes) is larger than it takes. The request was removed from the queue.");
      dropSpooledData(session);
    } else if (reason == "2") {
      if (asExecute)
        tellRequester(session, std::string("was refused by ") + remote(session) +
                                   " (not permitted). The job was removed from the queue.");
      dropSpooledData(session);
    } else if (reason == "4" && asExecute) {
      // The job could not be stored there now: it stays queued whole.
      if (session.scan.workFile) keepCurrentRequest(session);
    } else if (reason == "8") {
      // Received on an earlier call whose acknowledgement was lost: done.
      printmsg(0, "ssfile: %s has %s already (received on an earlier call); done", remote(session),
               request.destination.c_str());
      if (session.scan.workFile && request.dataFile != DIRECT) dropSpooledData(session);
    }
    return ConversationState::NextCommand;
  }
  // "SY 0x<offset>": the receiver has the file up to there (a transfer that
  // broke off) and the data goes on from there. An offset past the end, or
  // none that can be read, is no answer to go on with: the call ends and
  // the file stays queued.
  xfer.sentFrom = 0;
  {
    std::string_view rest(xfer.buffer.data() + 2);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    if (!rest.empty()) {
      const std::optional<uint64_t> offset = parseSize(rest);
      if (!offset || *offset > xfer.fileSize) {
        printmsg(0, "ssfile: %s asks for %s from byte %s on, past its end (%llu bytes): the call ends",
                 remote(session), request.destination.c_str(), visibleText(rest).c_str(),
                 static_cast<unsigned long long>(xfer.fileSize));
        closeTransferFile(session, false);
        if (session.scan.workFile) keepCurrentRequest(session);
        return ConversationState::Abort;
      }
      xfer.sentFrom = *offset;
    }
  }
  if (xfer.sentFrom > 0) {
    // The digest between nodes covers the whole file: the part the
    // receiver has counts in, read but not sent.
    if (session.fileDigests) {
      for (uint64_t done = 0; done < xfer.sentFrom;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(xfer.buffer.size(), xfer.sentFrom - done));
        const size_t got = fread(xfer.buffer.data(), 1, want, xfer.file.get());
        if (got == 0) {
          PRINTERR(local.c_str());
          closeTransferFile(session, false);
          if (session.scan.workFile) keepCurrentRequest(session);
          return ConversationState::Abort;
        }
        xfer.digest.update(xfer.buffer.data(), got);
        done += got;
      }
    } else if (fseeko(xfer.file.get(), static_cast<off_t>(xfer.sentFrom), SEEK_SET) != 0) {
      PRINTERR(local.c_str());
      closeTransferFile(session, false);
      if (session.scan.workFile) keepCurrentRequest(session);
      return ConversationState::Abort;
    }
    xfer.byteCount = static_cast<long>(xfer.sentFrom);
    printmsg(0, "ssfile: %s goes on from byte %llu of %llu", request.destination.c_str(),
             static_cast<unsigned long long>(xfer.sentFrom), static_cast<unsigned long long>(xfer.fileSize));
  }
  if (session.protocol.filepkt(true, xfer.fileSize - xfer.sentFrom) != PROTO_OK)
    return ConversationState::ConnectionLost;
  return ConversationState::SendData;
}

ConversationState srfile(Session &session) {
  TransferState &xfer = session.xfer;
  const Request &request = xfer.request;
  std::string target = Normalize(request.destination.c_str());
  if (target.empty()) return ConversationState::NextCommand;
  if ((!request.destination.empty() && request.destination.back() == '/') || namesDirectory(target)) {
    const std::string name = lastComponent(request.source);
    printmsg(3, "srfile: Destination \"%s\" is directory, appending file name \"%s\"", target.c_str(),
             name.c_str());
    target = appendComponent(target, request.source);
  }
  printmsg(0, "Receiving \"%s\" as \"%s\" (%s)", request.source.c_str(), request.destination.c_str(),
           target.c_str());
  if (target.size() > MAX_NAME_LENGTH || !plainFileName(lastComponent(target))) {
    printmsg(0, "srfile: Invalid local name \"%s\"", target.c_str());
    return ConversationState::NextCommand;
  }
  // The directory is opened (and made when missing) by the check, and
  // whoever queued the request must be able to write into it.
  PermittedDirectory directory;
  const FileAccess access =
      openPermitted(session.security, target.c_str(), true, MissingDirectories::Create, directory);
  if (access == FileAccess::Refused) return ConversationState::NextCommand;
  if (access == FileAccess::Unavailable) {
    printmsg(0, "srfile: cannot create %s", target.c_str());
    PRINTERR(target.c_str());
    return ConversationState::NextCommand;
  }
  if (!ownerMayAccess(session, "srfile", target, nullptr, directory.chain))
    return ConversationState::NextCommand;

  bool yes = false;
  if (const auto next =
          exchange(session, wireRequest(session, xfer.line, xfer.receiveLimit).c_str(), 'R', yes))
    return *next;
  if (!yes) {
    const std::string reason = reasonOf(xfer.buffer.data());
    printmsg(0, "srfile: Remote host denied access to file %s, reason %s", request.source.c_str(),
             reason.c_str());
    // Too large (for the limit sent, or for the remote): it may do later.
    if (reason == "6" && session.scan.workFile) keepCurrentRequest(session);
    return ConversationState::NextCommand;
  }

  // Straight into an exclusively created file beside the target, renamed
  // into place by reof: a failure never leaves a partial file under the
  // target's name, nor touches a file already there.
  xfer.targetDir = std::move(directory);
  xfer.file = openTempAt(xfer.targetDir, 0666, xfer.tempLeaf);
  if (!xfer.file) {
    printmsg(0, "srfile: cannot create %s", target.c_str());
    PRINTERR(target.c_str());
    xfer.targetDir = PermittedDirectory{};
    return ConversationState::Abort;
  }
  xfer.tempName = makeFileName(xfer.targetDir.path.c_str(), xfer.tempLeaf.c_str());
  xfer.tempInUse = true;
  xfer.target = target;
  if (!bufferStream(xfer)) {
    printmsg(0, "srfile: Cannot unbuffer file %s (%s).", request.destination.c_str(), target.c_str());
    PRINTERR(target.c_str());
    return ConversationState::Abort;
  }
  xfer.logName = target;
  if (session.protocol.filepkt(false, 0) != PROTO_OK) return ConversationState::ConnectionLost;
  return ConversationState::ReceiveData;
}

// ---- sending data ----

ConversationState sdata(Session &session) {
  TransferState &xfer = session.xfer;
  // Whole packets per read: a fixed-size protocol sends a short tail of a
  // block in a full segment, so a packet size that does not divide the
  // buffer would cost one nearly empty packet per block.
  const size_t packet = session.protocol.sendPacketSize;
  size_t want = xfer.buffer.size();
  if (packet > 0 && packet < want) want -= want % packet;
  const long count = bufill(session, xfer.buffer.data(), want);
  if (count == 0) return ConversationState::EndSentFile;
  if (count < 0) return ConversationState::Abort;
  const char *data = xfer.buffer.data();
  for (size_t done = 0, total = static_cast<size_t>(count); done < total;) {
    const unsigned chunk =
        static_cast<unsigned>(std::min<size_t>(total - done, session.protocol.sendPacketSize));
    if (session.protocol.sendpkt(data + done, chunk) != PROTO_OK) return ConversationState::ConnectionLost;
    done += chunk;
  }
  return ConversationState::SendData;
}

ConversationState seof(Session &session, bool master) {
  TransferState &xfer = session.xfer;
  const int rc = session.protocol.eofpkt();
  if (rc == PROTO_RESEND) {
    if (++xfer.resends > MAX_RESENDS_PER_FILE) {
      printmsg(0, "seof: Remote system asked for \"%s\" again %d times, given up", xfer.logName.c_str(),
               xfer.resends);
      closeTransferFile(session, false);
      return ConversationState::Abort;
    }
    printmsg(0, "Remote system asks that the file be resent");
    rewind(xfer.file.get());
    restartFileData(xfer);
    xfer.sentFrom = 0;
    if (session.protocol.filepkt(true, xfer.fileSize) != PROTO_OK) return ConversationState::ConnectionLost;
    return ConversationState::SendData;
  }
  if (rc != PROTO_OK)
    return rc == PROTO_FAILED ? ConversationState::Abort : ConversationState::ConnectionLost;
  closeTransferFile(session, false);
  if (session.fileDigests) {
    char message[DIGEST_MESSAGE_SIZE];
    formatDigestMessage(xfer.digest.value(), message);
    if (!sendCommand(session, message)) return ConversationState::ConnectionLost;
  }
  bool yes = false;
  if (const auto next = exchange(session, nullptr, 'C', yes)) return *next;
  const bool queued = master && xfer.request.dataFile != DIRECT;
  if (!yes) {
    // A file taken up where an earlier transfer broke off that arrives
    // damaged (between our nodes: the kept part was damaged, the digest
    // of the whole file tells) goes again whole, once, in this call: the
    // receiver has dropped the part it kept.
    if (master && xfer.sentFrom > 0 && !xfer.sentWholeAgain && strcmp(xfer.buffer.data(), "CN5") == 0) {
      printmsg(0, "seof: %s refused %s taken up at byte %llu: sending it again whole", remote(session),
               xfer.request.destination.c_str(), static_cast<unsigned long long>(xfer.sentFrom));
      xfer.sentWholeAgain = true;
      restartFileData(xfer);
      return ConversationState::OfferFile;
    }
    // A failed copy: the spooled data stays, the request stays queued and
    // nothing counts as sent.
    printmsg(0, "seof: Host was unable to save file after transmission");
    if (master && session.scan.workFile) {
      keepCurrentRequest(session);
      printmsg(0, "seof: %s stays queued for a later call", xfer.request.destination.c_str());
    }
    return ConversationState::NextCommand;
  }
  if (queued) {
    for (const std::string *dataFile : {&xfer.request.dataFile, &xfer.execute.dataFile}) {
      if (dataFile->empty()) continue;
      // Only a data file of the queue, beneath the spool directory.
      if (removeDataFile(remote(session), *dataFile, session.scan.workFileOwner))
        printmsg(4, "seof: Deleted file %s", dataFile->c_str());
      else if (errno != ENOENT)
        printmsg(0, "seof: Cannot delete data file %s: %s", visibleText(*dataFile).c_str(), strerror(errno));
    }
  }
  // "CY stored as NAME": the receiver gave the file (or the job an E
  // carried) another name than the one asked for.
  const std::string storedPrefix = std::string("CY ") + STORED_AS;
  if (strncmp(xfer.buffer.data(), storedPrefix.c_str(), storedPrefix.size()) == 0)
    printmsg(0, "seof: %s took %s%s, stored as %s", remote(session),
             xfer.execute.workLine.empty() ? "" : "the job of ", xfer.request.destination.c_str(),
             visibleText(xfer.buffer.data() + storedPrefix.size()).c_str());
  session.stats.filesSent += 1;
  session.stats.bytesSent += static_cast<uint32_t>(movedBytes(xfer));
  completeTransfer(session, "->");
  return ConversationState::NextCommand;
}

// ---- hanging up and switching roles ----

ConversationState sbreak(Session &session) {
  bool yes = false;
  if (const auto next = exchange(session, "H", 'H', yes)) return *next;
  if (!yes) {
    printmsg(showSpool() ? 2 : 1, "sbreak: Switch into slave mode");
    return ConversationState::EnterSlave;
  }
  sendCommand(session, "HY");
  setHostStatus(session, HostStatusCode::calledThisRun);
  return ConversationState::ShutDown;
}

ConversationState schkdir(Session &session, bool caller, char grade) {
  ConversationState answer = ConversationState::OfferHangUp;
  const SecurityEntry *own = session.host != nullptr ? session.host->security : nullptr;
  if (!caller && (own == nullptr || !own->sendfiles)) {
    setHostStatus(session, HostStatusCode::calledThisRun);
  } else {
    answer = scanForWork(session, remote(session), grade);
    resetScan(session);
  }
  switch (answer) {
    case ConversationState::Abort:
      return ConversationState::Abort;
    case ConversationState::NextGrade:
    case ConversationState::OfferHangUp:
      if (!sendCommand(session, "HY")) return ConversationState::ConnectionLost;
      if (!readCommand(session)) return ConversationState::ConnectionLost;
      setHostStatus(session, HostStatusCode::calledThisRun);
      return ConversationState::ShutDown;
    case ConversationState::NextRequest:
      if (!sendCommand(session, "HN")) return ConversationState::ConnectionLost;
      printmsg(showSpool() ? 2 : 1, "schkdir: Switch into master mode");
      return ConversationState::EnterMaster;
    default:
      printmsg(0, "schkdir: Invalid scan result %c", letterOf(answer));
      BUGOUT();
  }
}
