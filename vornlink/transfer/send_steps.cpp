// File transfer, sending side and master role: the master's requests,
// sending file data, the role switch, and the start and end of the
// transfer phase.
#include "log/fatal.h"
#include "transfer/requests.h"
#include "transfer/transfer_log.h"
#include "transfer/work_scan.h"
#include "session/session.h"
#include "transfer/transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config_file.h"
#include "protocols/protocol.h"
#include "session/session_stats.h"
#include "tables/hosts.h"
#include "tables/spool_names.h"
#include "log/log.h"
#include "modem/modem_file.h"
#include "tables/permissions.h"

namespace {

const char *const DIRECT = DIRECT_DATA_FILE;

bool showSpool() { return node.options[F_SHOWSPOOL] != 0; }

// The reason after "SN" or "RN", or "unknown" when none is given.
const char *reasonOf(const char *reply) { return reply[2] != '\0' ? reply + 2 : "unknown"; }

// Sends the command (none when nullptr) and reads the reply into the
// transfer buffer; the reply must be the letter and Y or N, yes tells
// which. '\0' when the reply is usable, t when the line failed, u (logged)
// for any other reply.
char exchange(const char *command, char letter, bool &yes) {
  if (command != nullptr && !sendCommand(command)) return 't';
  if (!readCommand()) return 't';
  const char *reply = xfer.buffer.data();
  if (reply[0] != letter || (reply[1] != 'Y' && reply[1] != 'N')) {
    printmsg(0, "Invalid response from remote: %.50s", reply);
    return 'u';
  }
  yes = reply[1] == 'Y';
  return '\0';
}

// Writes the lines to a temporary file in the spool directory and renames
// it over the work file, so that a reader sees either the old or the new
// work file, never a half-written one.
bool rewriteWorkFile(const std::vector<std::string> &lines) {
  std::string tempName;
  FilePtr out = openTempIn(node.spooldir != nullptr ? node.spooldir : ".", 0600, tempName);
  if (!out) {
    printmsg(0, "newrequest: Cannot create a temporary file to rewrite %s", workFileName.c_str());
    PRINTERR(node.spooldir);
    return false;
  }
  bool ok = true;
  for (const std::string &line : lines)
    if (fputs(line.c_str(), out.get()) == EOF || fputc('\n', out.get()) == EOF) ok = false;
  if (fflush(out.get()) != 0 || fsync(fileno(out.get())) != 0) ok = false;
  if (fclose(out.release()) != 0) ok = false;
  if (ok && renameFile(tempName.c_str(), workFileName.c_str()) != 0) ok = false;
  if (!ok) {
    printmsg(0, "newrequest: Unable to rewrite work file %s", workFileName.c_str());
    PRINTERR(workFileName.c_str());
    REMOVE_FILE(tempName.c_str());
    return false;
  }
  printmsg(4, "newrequest: Rewrote %s with %zu request(s) still queued", workFileName.c_str(), lines.size());
  return true;
}

// A copy the remote could not store: the request stays queued. The work
// file is rewritten at once with this line, the lines kept before it and
// the lines not yet read, so that the request survives whatever happens to
// the rest of the conversation.
void keepCurrentRequest() {
  if (!workFile) return;
  xfer.keptLines.push_back(xfer.line);
  std::vector<std::string> lines = xfer.keptLines;
  const long position = ftell(workFile.get());
  char *text = nullptr;
  size_t room = 0;
  for (ssize_t got; (got = getline(&text, &room, workFile.get())) >= 0;) {
    std::string line(text, static_cast<size_t>(got));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(std::move(line));
  }
  free(text);
  if (position >= 0) {
    clearerr(workFile.get());
    fseek(workFile.get(), position, SEEK_SET);
  }
  if (rewriteWorkFile(lines)) xfer.keptFiles.insert(workFileName);
}

// The work file is finished: removed, or rewritten with the requests kept
// back by a failed copy.
void finishWorkFile() {
  workFile.reset();
  if (xfer.keptLines.empty()) {
    REMOVE_FILE(workFileName.c_str());
    return;
  }
  if (rewriteWorkFile(xfer.keptLines)) xfer.keptFiles.insert(workFileName);
  xfer.keptLines.clear();
}

// The local name of a spooled data file, or empty (logged) when the name
// cannot be mapped.
std::string spoolName(const std::string &dataFile) {
  std::string local;
  if (!importPath(local, dataFile.c_str(), remote())) return {};
  return local;
}

}  // namespace

// ---- start and end ----

char beginMaster() {
  if (sessionProtocol().openpk(true) != PROTO_OK) return 'u';
  initTransfer();
  return 'b';
}

char beginSlave() {
  if (sessionProtocol().openpk(false) != PROTO_OK) return 't';
  initTransfer();
  return 'l';
}

char endTransfer() {
  sessionProtocol().closepk();
  closeTransferFile(false);
  discardTempFile();
  return 'w';
}

// ---- the master's requests ----

char newrequest() {
  if (xfer.file) return 'u';
  if (!workFile) return 'd';

  char *text = nullptr;
  size_t room = 0;
  const ssize_t got = getline(&text, &room, workFile.get());
  if (got < 0) {
    free(text);
    if (ferror(workFile.get())) {
      // The file stays queued as it is.
      PRINTERR(workFileName.c_str());
      workFile.reset();
      xfer.keptLines.clear();
      return 'd';
    }
    printmsg(3, "newrequest: EOF for workfile %s", workFileName.c_str());
    finishWorkFile();
    return 'd';
  }
  xfer.line.assign(text, static_cast<size_t>(got));
  free(text);

  printmsg(3, "newrequest: got command from %s", workFileName.c_str());
  if (!xfer.line.empty() && xfer.line.back() == '\n') xfer.line.pop_back();
  if (xfer.line.size() >= xfer.buffer.size()) {
    printmsg(0, "newrequest: Request of %zu characters in %s skipped: %.50s", xfer.line.size(),
             workFileName.c_str(), xfer.line.c_str());
    return 'c';
  }

  std::string reason;
  if (!parseRequest(xfer.line, xfer.request, reason)) {
    printmsg(0, "newrequest: Invalid request in %s skipped (%s): %.50s", workFileName.c_str(), reason.c_str(),
             xfer.line.c_str());
    return 'c';
  }
  startRequest();
  switch (xfer.request.verb) {
    case 'R':
      return 'g';
    case 'S':
      return 'f';
    default:
      return 'c';
  }
}

char ssfile() {
  const Request &request = xfer.request;
  const bool direct = request.dataFile == DIRECT;
  std::string local;
  if (direct) {
    if (!ValidateFile(request.source.c_str(), false)) return 'c';
    local = request.source;
  } else {
    local = spoolName(request.dataFile);
    if (local.empty()) return 'c';
  }
  xfer.logName = request.source;

  xfer.file = openFile(local.c_str(), "rb", OPEN_NOFOLLOW);
  if (!xfer.file) {
    printmsg(0, "ssfile: Cannot open file %s (%s) from %s.",
             direct ? request.source.c_str() : request.dataFile.c_str(), local.c_str(),
             currentDirectory.c_str());
    PRINTERR(local.c_str());
    return 'c';
  }
  if (!bufferStream(xfer.file.get())) {
    printmsg(0, "ssfile: Cannot unbuffer file %s (%s).",
             direct ? request.source.c_str() : request.dataFile.c_str(), local.c_str());
    PRINTERR(local.c_str());
    return 'u';
  }

  printmsg(request.source == request.dataFile && !showSpool() ? 2 : 0, "Sending \"%s\" (%s) as \"%s\"",
           request.source.c_str(), local.c_str(), request.destination.c_str());

  bool yes = false;
  if (const char next = exchange(xfer.line.c_str(), 'S', yes)) return next;
  if (!yes) {
    printmsg(0, "ssfile: Remote host rejected file %s, reason %s", request.destination.c_str(),
             reasonOf(xfer.buffer.data()));
    closeTransferFile(false);
    return 'c';
  }
  xfer.fileSize = sizeOf(xfer.file.get());
  if (sessionProtocol().filepkt(true, xfer.fileSize) != PROTO_OK) return 't';
  return 'h';
}

char srfile() {
  const Request &request = xfer.request;
  std::string target = Normalize(request.destination.c_str());
  if (target.empty()) return 'c';
  if ((!request.destination.empty() && request.destination.back() == '/') || namesDirectory(target)) {
    const std::string name = lastComponent(request.source);
    printmsg(3, "srfile: Destination \"%s\" is directory, appending file name \"%s\"", target.c_str(),
             name.c_str());
    target = appendComponent(target, request.source);
  }
  printmsg(0, "Receiving \"%s\" as \"%s\" (%s)", request.source.c_str(), request.destination.c_str(),
           target.c_str());
  if (target.size() > MAX_NAME_LENGTH || lastComponent(target).empty()) {
    printmsg(0, "srfile: Invalid local name \"%s\"", target.c_str());
    return 'c';
  }
  if (!ValidateFile(target.c_str(), true)) return 'c';

  bool yes = false;
  if (const char next = exchange(xfer.line.c_str(), 'R', yes)) return next;
  if (!yes) {
    printmsg(0, "srfile: Remote host denied access to file %s, reason %s", request.source.c_str(),
             reasonOf(xfer.buffer.data()));
    return 'c';
  }

  // Straight into an exclusively created file beside the target, renamed
  // into place by reof: a failure never leaves a partial file under the
  // target's name, nor touches a file already there.
  const std::string directory = directoryOf(target);
  struct stat info;
  if (stat(directory.c_str(), &info) != 0) makeDirectory(directory.c_str());
  xfer.file = openTempIn(directory, 0666, xfer.tempName);
  if (!xfer.file) {
    printmsg(0, "srfile: cannot create %s", target.c_str());
    PRINTERR(target.c_str());
    return 'u';
  }
  xfer.tempInUse = true;
  xfer.target = target;
  if (!bufferStream(xfer.file.get())) {
    printmsg(0, "srfile: Cannot unbuffer file %s (%s).", request.destination.c_str(), target.c_str());
    PRINTERR(target.c_str());
    return 'u';
  }
  xfer.logName = target;
  if (sessionProtocol().filepkt(false, 0) != PROTO_OK) return 't';
  return 'q';
}

// ---- sending data ----

char sdata() {
  const long count = bufill(xfer.buffer.data(), xfer.buffer.size());
  if (count == 0) return 'i';
  if (count < 0) return 'u';
  const char *data = xfer.buffer.data();
  for (size_t done = 0, total = static_cast<size_t>(count); done < total;) {
    const unsigned chunk =
        static_cast<unsigned>(std::min<size_t>(total - done, sessionProtocol().sendPacketSize));
    if (sessionProtocol().sendpkt(data + done, chunk) != PROTO_OK) return 't';
    done += chunk;
  }
  return 'h';
}

char seof(bool master) {
  const int rc = sessionProtocol().eofpkt();
  if (rc == PROTO_RESEND) {
    printmsg(0, "Remote system asks that the file be resent");
    rewind(xfer.file.get());
    xfer.byteCount = 0;
    if (sessionProtocol().filepkt(true, xfer.fileSize) != PROTO_OK) return 't';
    return 'h';
  }
  if (rc != PROTO_OK) return rc == PROTO_FAILED ? 'u' : 't';
  closeTransferFile(false);
  bool yes = false;
  if (const char next = exchange(nullptr, 'C', yes)) return next;
  const bool queued = master && xfer.request.dataFile != DIRECT;
  if (!yes) {
    // A failed copy: the spooled data stays, the request stays queued and
    // nothing counts as sent.
    printmsg(0, "seof: Host was unable to save file after transmission");
    if (master) keepCurrentRequest();
    return 'c';
  }
  if (queued) {
    const std::string local = spoolName(xfer.request.dataFile);
    if (!local.empty()) {
      REMOVE_FILE(local.c_str());
      printmsg(4, "seof: Deleted file %s (%s)", xfer.request.dataFile.c_str(), local.c_str());
    }
  }
  sessionStats.filesSent += 1;
  sessionStats.bytesSent += static_cast<uint32_t>(xfer.byteCount);
  completeTransfer("->");
  return 'c';
}

// ---- hanging up and switching roles ----

char sbreak() {
  bool yes = false;
  if (const char next = exchange("H", 'H', yes)) return next;
  if (!yes) {
    printmsg(showSpool() ? 2 : 1, "sbreak: Switch into slave mode");
    return 'l';
  }
  sendCommand("HY");
  setHostStatus(HostStatusCode::calledThisRun);
  return 'v';
}

char schkdir(bool caller, char grade) {
  char answer = 'k';
  const SecurityEntry *own = currentHost != nullptr ? currentHost->security : nullptr;
  if (!caller && (own == nullptr || !own->sendfiles)) {
    setHostStatus(HostStatusCode::calledThisRun);
  } else {
    answer = scanForWork(remote(), grade);
    scandir(nullptr, 0);
  }
  switch (answer) {
    case 'u':
      return 'u';
    case 'j':
    case 'k':
      if (!sendCommand("HY")) return 't';
      if (!readCommand()) return 't';
      setHostStatus(HostStatusCode::calledThisRun);
      return 'v';
    case 'e':
      if (!sendCommand("HN")) return 't';
      printmsg(showSpool() ? 2 : 1, "schkdir: Switch into master mode");
      return 'b';
    default:
      printmsg(0, "schkdir: Invalid scan result %c", answer);
      BUGOUT();
  }
}
