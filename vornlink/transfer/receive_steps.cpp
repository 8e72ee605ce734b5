// File transfer, receiving side: the slave's commands (S and R from the
// master) and the receiving of file data in either role. Every received
// file is written to an exclusively created temporary file in the
// directory that will hold it and renamed into place once complete, so a
// file is never visible under its final name until it is whole, and a
// failed transfer never touches a file already there.
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/fatal.h"
#include "transfer/requests.h"
#include "transfer/transfer_log.h"
#include "session/session.h"
#include "session/features.h"
#include "config/config_file.h"
#include "protocols/protocol.h"
#include "session/session_stats.h"
#include "transfer/transfer.h"
#include "tables/expand_path.h"
#include "tables/spool_names.h"
#include "tables/received_files.h"
#include "exec/execute_file.h"
#include "transfer/execute_request.h"
#include "log/log.h"
#include "tables/permissions.h"
#include "support/string_util.h"

namespace {

const char *const ANONYMOUS = "*anonymous";

// The public directory of the entry in force for the conversation.
const char *publicDirectory(const Session &session) {
  if (session.security != nullptr && session.security->pubdir != nullptr) return session.security->pubdir;
  return node.pubdir != nullptr ? node.pubdir : ".";
}

// Answers a refusal; c, or t when the answer could not be sent.
ConversationState refuse(Session &session, const char *reply) {
  // Too many in a row end the call (transfer/call_limits.h).
  session.limits.refused();
  // An E is answered as an S, with its own letter: EN2, EN4, ...
  std::string text = reply;
  if (session.xfer.request.verb == 'E' && text.size() >= 2 && text[0] == 'S') text[0] = 'E';
  return sendCommand(session, text.c_str()) ? ConversationState::NextCommand
                                            : ConversationState::ConnectionLost;
}

// With the q option the names of a command are backslash-quoted (the
// command of an E never is); false when one is quoted wrongly.
bool unquoteRequest(Request &request) {
  if (request.options.find('q') == std::string::npos) return true;
  for (std::string *field : {&request.source, &request.destination, &request.user, &request.notify}) {
    std::string plain;
    // A NUL would cut the name short where it is used.
    if (!unquoteArgument(*field, plain) || plain.find('\0') != std::string::npos) return false;
    *field = plain;
  }
  return true;
}

// A name from the remote resolved against the public directory: relative
// names, "~/x" and "/x" forms land there, "~user/x" in that user's home.
bool expandRemoteName(Session &session, std::string &name) {
  const char *pub = publicDirectory(session);
  return expand_path(name, pub, pub, nullptr);
}

// With sizes agreed, the space a file being received leaves is looked at
// again after every MiB written: a file that would take the "freespace"
// is given up (logged) before the disk is full.
bool spaceLeft(Session &session, size_t pending) {
  TransferState &xfer = session.xfer;
  if ((session.features & FEATURE_SIZES) == 0 || xfer.keepFree == 0 || !xfer.file) return true;
  const uint64_t written = static_cast<uint64_t>(xfer.byteCount) + pending;
  if (written < xfer.checkedSpaceAt + (1U << 20)) return true;
  xfer.checkedSpaceAt = written;
  struct statvfs space;
  if (fstatvfs(fileno(xfer.file.get()), &space) != 0) return true;
  const uint64_t available = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
  if (available >= xfer.keepFree) return true;
  printmsg(0, "rdata: Only %llu bytes are free for %s from %s (freespace keeps %llu), given up",
           static_cast<unsigned long long>(available), xfer.tempName.c_str(), remote(session),
           static_cast<unsigned long long>(xfer.keepFree));
  return false;
}

// A write that failed for want of space: the disk, or the user's quota, is
// full.
bool outOfSpace(int error) { return error == ENOSPC || error == EDQUOT; }

// The current file is given up while its data still comes, for want of
// space: its partial file goes at once (a full disk is no place to keep it
// for a restart), the rest of its data is read and dropped so that the
// protocol stays in step, and reof answers its end "CN" (the sender keeps
// the work for a later call). The conversation goes on with the next file.
void dropFileData(Session &session, const char *why) {
  TransferState &xfer = session.xfer;
  printmsg(0, "rdata: %s from %s given up after %ld bytes (%s): the rest of its data is dropped",
           xfer.logName.c_str(), remote(session), xfer.byteCount, why);
  discardTempFile(session);
  xfer.dataDropped = true;
}

// The name an offered file was stored under, in the sender's terms, when
// it is not the one asked for (a name mapped to be stored here, or taken by
// another file); empty otherwise. Spool files keep their names.
std::string storedName(const TransferState &xfer) {
  if (xfer.request.verb != 'S' || isSpoolName(xfer.request.destination)) return {};
  const std::string stored = lastComponent(xfer.target);
  if (stored.empty() || stored == lastComponent(xfer.wantedName)) return {};
  const size_t slash = xfer.wantedName.rfind('/');
  return (slash == std::string::npos ? std::string() : xfer.wantedName.substr(0, slash + 1)) + stored;
}

// The answer to a file stored: "CY"; between nodes that agreed on file
// digests (this package's) followed by " stored as NAME" when the file or
// its job got another name than the one asked for. Other systems get the
// plain answer: the form is not theirs.
std::string storedAnswer(Session &session) {
  TransferState &xfer = session.xfer;
  if (xfer.storedAs.empty()) xfer.storedAs = storedName(xfer);
  if (xfer.storedAs.empty()) return "CY";
  if (!session.fileDigests) {
    printmsg(
        0, "reof: %s from %s stored as %s (the sender is not told: only this package's nodes take the form)",
        visibleText(xfer.wantedName).c_str(), remote(session), visibleText(xfer.storedAs).c_str());
    return "CY";
  }
  return "CY " + std::string(STORED_AS) + visibleText(xfer.storedAs);
}

// With sizes agreed the sender said how large the file is: more data than
// that is a sender that lies (or a file that grew while it was sent), and
// no reason to store past the size the refusals were judged by.
bool overAnnounced(const Session &session, size_t pending) {
  const TransferState &xfer = session.xfer;
  if ((session.features & FEATURE_SIZES) == 0 || !xfer.request.size) return false;
  const uint64_t written = static_cast<uint64_t>(xfer.byteCount) + pending;
  if (written <= *xfer.request.size) return false;
  printmsg(0, "rdata: %s from %s brings more than the %llu bytes announced, given up", xfer.tempName.c_str(),
           remote(session), static_cast<unsigned long long>(*xfer.request.size));
  return true;
}

// Takes up the partial file a record names, to go on where the transfer
// broke off: the same directory (directoryFd, directoryPath), a regular
// file no process holds, not longer than the size announced. The file is
// then the transfer's, open at its end, and its data so far counted (and
// digested, with digests agreed). False, and nothing taken, otherwise.
bool takeUpPartial(Session &session, const ReceivedRecord &record, int directoryFd,
                   const std::string &directoryPath) {
  TransferState &xfer = session.xfer;
  if (record.directory != directoryPath || record.leaf.empty() || record.leaf.find('/') != std::string::npos)
    return false;
  const int fd = openat(directoryFd, record.leaf.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  const uint64_t announced = xfer.request.size.value_or(0);
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      (announced > 0 && static_cast<uint64_t>(info.st_size) > announced)) {
    close(fd);
    return false;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const uint64_t offset = static_cast<uint64_t>(info.st_size);
  restartFileData(xfer);
  if (session.fileDigests) {
    // The end-to-end digest covers the whole file: what is here already
    // counts in, so that a damaged partial file never passes.
    char block[65536];
    for (uint64_t done = 0; done < offset;) {
      const ssize_t n = pread(fd, block, sizeof block, static_cast<off_t>(done));
      if (n <= 0) {
        close(fd);
        return false;
      }
      xfer.digest.update(block, static_cast<size_t>(n));
      done += static_cast<uint64_t>(n);
    }
  }
  if (lseek(fd, 0, SEEK_END) < 0) {
    close(fd);
    return false;
  }
  FILE *file = fdopen(fd, "r+b");
  if (file == nullptr) {
    close(fd);
    return false;
  }
  xfer.file.reset(file);
  if (fseek(xfer.file.get(), 0, SEEK_END) != 0) {
    xfer.file.reset();
    return false;
  }
  xfer.byteCount = static_cast<long>(offset);
  xfer.resumedAt = offset;
  return true;
}

// What was received of a file the last time: answered SN8 when it was
// received whole (its acknowledgement lost), taken up when a part of it is
// here and restart is agreed; a record that does not fit the offer (a new
// file under an old temporary name) is forgotten, with its partial file.
enum class Earlier { none, delivered, partial };

Earlier earlierCopy(Session &session, ReceivedRecord &record) {
  const Request &request = session.xfer.request;
  if (session.features == 0 || !findReceivedRecord(remote(session), request.dataFile, record))
    return Earlier::none;
  const bool sameSize = record.size == 0 || !request.size || record.size == *request.size;
  if (record.destination == request.destination && sameSize) {
    if (record.kind == ReceivedRecord::Kind::delivered) return Earlier::delivered;
    if ((session.features & FEATURE_RESTART) != 0) return Earlier::partial;
  }
  if (record.kind == ReceivedRecord::Kind::partial && !record.directory.empty()) {
    const std::string path = record.directory + (record.directory == "/" ? "" : "/") + record.leaf;
    unlink(path.c_str());
  }
  removeReceivedRecord(remote(session), request.dataFile);
  return Earlier::none;
}

// A new file that may be restarted: its record is written before its data
// comes, so that whatever stops the transfer (a line that dies, a daemon
// killed) leaves a file the next offer goes on with.
void recordPartial(Session &session, const std::string &directory, const std::string &leaf) {
  TransferState &xfer = session.xfer;
  if ((session.features & FEATURE_RESTART) == 0 || !recordableTemp(xfer.request.dataFile)) return;
  ReceivedRecord record;
  record.kind = ReceivedRecord::Kind::partial;
  record.temp = xfer.request.dataFile;
  record.destination = xfer.request.destination;
  record.directory = directory;
  record.leaf = leaf;
  record.size = xfer.request.size.value_or(0);
  record.when = time(nullptr);
  xfer.partialRecorded = writeReceivedRecord(remote(session), record);
}

}  // namespace

ConversationState rheader(Session &session) {
  TransferState &xfer = session.xfer;
  if (!readCommand(session)) return ConversationState::ConnectionLost;
  // A command after a received file: the sender had its acknowledgement.
  xfer.ackPending = false;
  xfer.line = xfer.buffer.data();
  if ((xfer.line[0] & 0x7F) == 'H') return ConversationState::MasterOffersHangUp;

  std::string reason;
  const bool valid = parseRequest(xfer.line, xfer.request, reason);
  startRequest(session);
  const char verb = xfer.request.verb;
  const bool withExecute = (session.features & FEATURE_EXECUTE) != 0;
  if ((verb == 'R' || verb == 'S' || (verb == 'E' && withExecute)) &&
      (!valid || !unquoteRequest(xfer.request))) {
    printmsg(0, "rheader: Invalid request from %s refused (%s): %.50s", remote(session),
             valid ? "a name quoted wrongly" : reason.c_str(), visibleText(xfer.line).c_str());
    return refuse(session, verb == 'R' ? "RN2" : "SN2");
  }
  switch (verb) {
    case 'R':
      return ConversationState::ServeFetch;
    case 'S':
      return ConversationState::AcceptFile;
    case 'E':
      // A job with its one input: a data file for the spool, and the
      // command, which becomes the job's execute file once the data is in.
      if (!withExecute) break;
      if (!isSpoolName(xfer.request.destination) || xfer.request.destination.compare(0, 2, "D.") != 0 ||
          xfer.request.command.empty()) {
        printmsg(0, "rheader: E from %s refused: no data file or no command: %.50s", remote(session),
                 visibleText(xfer.line).c_str());
        return refuse(session, "EN2");
      }
      return ConversationState::AcceptFile;
    default:
      break;
  }
  printmsg(0, "rheader: Unsupported verb \"%s\" rejected", visibleText(std::string(1, verb)).c_str());
  return refuse(session, "XN");
}

ConversationState rrfile(Session &session) {
  TransferState &xfer = session.xfer;
  const Request &request = xfer.request;
  const bool spool = isSpoolName(request.destination);
  xfer.targetDir = PermittedDirectory{};

  std::string local = request.destination;
  xfer.wantedName = request.destination;
  xfer.storedAs.clear();
  if (!spool && !expandRemoteName(session, local)) return refuse(session, "SN2");

  // The anonymous system may not deliver spool files.
  if (spool && session.remoteName == ANONYMOUS) return refuse(session, "SN2");

  if (namesDirectory(local)) {
    const std::string name = lastComponent(request.source);
    printmsg(3, "rrfile: destination is directory \"%s\", adding \"%s\"", visibleText(local).c_str(),
             visibleText(name).c_str());
    if (name.empty() || local.size() + 1 + name.size() > MAX_NAME_LENGTH) return refuse(session, "SN2");
    local = appendComponent(local, request.source);
    xfer.wantedName = request.destination + (request.destination.back() == '/' ? "" : "/") + name;
  }
  if (!plainFileName(lastComponent(local))) {
    printmsg(0, "rrfile: Destination \"%s\" from %s names no file, refused", visibleText(local).c_str(),
             remote(session));
    return refuse(session, "SN2");
  }
  // With sizes agreed a file too large is refused for good ("SN7"); before,
  // as one that cannot be stored ("SN4").
  const bool sizes = (session.features & FEATURE_SIZES) != 0;
  if (request.size && *request.size > xfer.receiveLimit) {
    printmsg(0, "rrfile: File \"%s\" from %s of %llu bytes is larger than the limit of %llu, refused",
             visibleText(local).c_str(), remote(session), static_cast<unsigned long long>(*request.size),
             static_cast<unsigned long long>(xfer.receiveLimit));
    return refuse(session, sizes ? "SN7" : "SN4");
  }

  std::string target;
  if (!importPath(target, local.c_str(), remote(session))) {
    printmsg(0, "rrfile: Cannot map \"%s\" for %s, refused", visibleText(local).c_str(), remote(session));
    return refuse(session, "SN2");
  }
  if (spool && request.destination[0] == 'C') {
    printmsg(0, "rrfile: Work file \"%s\" from %s refused", visibleText(request.destination).c_str(),
             remote(session));
    return refuse(session, "SN2");
  }
  // A neighbour sends data and execute files under its own names: a name
  // of this node's queue would replace work queued here (for it, or for a
  // system that shares its spool directory).
  if (spool && ownQueueName(request.destination.c_str(), remote(session))) {
    printmsg(0, "rrfile: Spool file \"%s\" from %s refused: it names a file of this node's queue",
             visibleText(request.destination).c_str(), remote(session));
    return refuse(session, "SN2");
  }

  ReceivedRecord earlier;
  const Earlier copy = earlierCopy(session, earlier);
  if (copy == Earlier::delivered) {
    printmsg(0, "rrfile: \"%s\" from %s was received on an earlier call (its acknowledgement was lost)",
             visibleText(request.destination).c_str(), remote(session));
    return refuse(session, "SN8");
  }
  xfer.resumedAt = 0;
  xfer.partialRecorded = false;
  xfer.tempPrivate = false;

  // The temporary file lies where the file will end: in the spool
  // directory for a spool file, beside the target otherwise (in the
  // directory the permission check opened). A transfer that broke off goes
  // on in the file it left.
  if (spool) {
    const std::string spoolDir = node.spooldir != nullptr ? node.spooldir : ".";
    const UniqueFd directory(open(spoolDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (copy == Earlier::partial && directory.valid() &&
        takeUpPartial(session, earlier, directory.get(), spoolDir)) {
      xfer.tempName = makeFileName(spoolDir.c_str(), earlier.leaf.c_str());
      xfer.partialRecorded = true;
    } else {
      if (copy == Earlier::partial) {
        removeReceivedRecord(remote(session), request.dataFile);
        unlink(makeFileName(spoolDir.c_str(), earlier.leaf.c_str()).c_str());
      }
      xfer.file = openTempIn(spoolDir, 0600, xfer.tempName);
      if (xfer.file) recordPartial(session, spoolDir, lastComponent(xfer.tempName));
    }
  } else {
    const MissingDirectories missing = strchr(request.options.c_str(), 'd') != nullptr
                                           ? MissingDirectories::Create
                                           : MissingDirectories::Fail;
    switch (openPermitted(session.security, target.c_str(), true, missing, xfer.targetDir)) {
      case FileAccess::Refused:
        return refuse(session, "SN2");
      case FileAccess::Unavailable:
        break;
      case FileAccess::Granted:
        if (copy == Earlier::partial &&
            takeUpPartial(session, earlier, xfer.targetDir.fd.get(), xfer.targetDir.path)) {
          xfer.tempLeaf = earlier.leaf;
          xfer.partialRecorded = true;
          xfer.tempPrivate = true;
        } else {
          if (copy == Earlier::partial) {
            removeReceivedRecord(remote(session), request.dataFile);
            if (earlier.directory == xfer.targetDir.path)
              unlinkat(xfer.targetDir.fd.get(), earlier.leaf.c_str(), 0);
          }
          // A file that may be kept for a restart is private from the
          // start (a daemon killed leaves it so) and gets its mode when
          // stored.
          xfer.tempPrivate =
              (session.features & FEATURE_RESTART) != 0 && recordableTemp(xfer.request.dataFile);
          xfer.file = openTempAt(xfer.targetDir, xfer.tempPrivate ? 0600 : 0666, xfer.tempLeaf);
          if (xfer.file) recordPartial(session, xfer.targetDir.path, xfer.tempLeaf);
        }
        xfer.tempName = makeFileName(xfer.targetDir.path.c_str(), xfer.tempLeaf.c_str());
        break;
    }
    // A name changed to be stored must not take the place of another file.
    xfer.keepOthers = target != local;
  }
  if (!xfer.file) {
    const int error = errno;
    printmsg(0, "rrfile: cannot open file %s (%s).", visibleText(local).c_str(), visibleText(target).c_str());
    errno = error;
    PRINTERR(visibleText(target).c_str());
    xfer.targetDir = PermittedDirectory{};
    return refuse(session, "SN4");
  }
  xfer.tempInUse = true;
  xfer.target = target;

  // A file whose size the sender gave must fit in the space left where it
  // goes: refused now rather than failed at the end of its data. With sizes
  // agreed it must leave "freespace" free too, and the refusal says "not
  // now" ("SN6"); before, "SN4".
  struct statvfs space;
  if (request.size && fstatvfs(fileno(xfer.file.get()), &space) == 0) {
    const uint64_t available = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
    const uint64_t keep = sizes ? xfer.keepFree : 0;
    if (*request.size > available || available - *request.size < keep) {
      printmsg(0, "rrfile: File \"%s\" from %s of %llu bytes does not fit in the %llu bytes free%s, refused",
               visibleText(local).c_str(), remote(session), static_cast<unsigned long long>(*request.size),
               static_cast<unsigned long long>(available), keep > 0 ? " (keeping freespace free)" : "");
      discardTempFile(session);
      return refuse(session, sizes ? "SN6" : "SN4");
    }
  }
  xfer.checkedSpaceAt = 0;

  if (!bufferStream(xfer)) {
    printmsg(0, "rrfile: Cannot unbuffer file %s (%s).", visibleText(local).c_str(), xfer.tempName.c_str());
    PRINTERR(xfer.tempName.c_str());
    discardTempFile(session);
    sendCommand(session, "SN4");
    return ConversationState::Abort;
  }

  printmsg(spool && !node.options[F_SHOWSPOOL] ? 2 : 0, "Receiving \"%s\" as \"%s\" (%s)",
           visibleText(request.source).c_str(), visibleText(local).c_str(), visibleText(target).c_str());
  printmsg(2, "Using temp name %s", xfer.tempName.c_str());

  // With restart agreed the answer says where the data starts: 0 for a
  // new file, where the last transfer of it broke off otherwise.
  std::string answer = request.verb == 'E' ? "EY" : "SY";
  if ((session.features & FEATURE_RESTART) != 0) {
    char offset[32];
    snprintf(offset, sizeof offset, " 0x%llx", static_cast<unsigned long long>(xfer.resumedAt));
    answer += offset;
    if (xfer.resumedAt > 0)
      printmsg(0, "rrfile: \"%s\" from %s goes on at byte %llu", visibleText(request.destination).c_str(),
               remote(session), static_cast<unsigned long long>(xfer.resumedAt));
  }
  if (!sendCommand(session, answer.c_str())) return ConversationState::ConnectionLost;
  xfer.logName = visibleText(spool ? request.destination : target);
  if (session.protocol.filepkt(false, 0) != PROTO_OK) return ConversationState::ConnectionLost;
  return ConversationState::ReceiveData;
}

ConversationState rsfile(Session &session) {
  TransferState &xfer = session.xfer;
  const Request &request = xfer.request;
  std::string local = request.source;
  if (!expandRemoteName(session, local)) return refuse(session, "RN2");
  const std::string shown = visibleText(local);

  if (namesDirectory(local) || !plainFileName(lastComponent(local))) {
    printmsg(3, "rsfile: source is directory \"%s\", rejecting", shown.c_str());
    return refuse(session, "RN2");
  }
  PermittedDirectory directory;
  const FileAccess access =
      openPermitted(session.security, local.c_str(), false, MissingDirectories::Fail, directory);
  if (access == FileAccess::Refused) return refuse(session, "RN2");

  struct stat info;
  if (access == FileAccess::Granted) xfer.file = openReadableAt(directory, info);
  if (!xfer.file) {
    const int error = errno;
    printmsg(0, "rsfile: Cannot open file %s (%s).", visibleText(request.source).c_str(), shown.c_str());
    errno = error;
    PRINTERR(shown.c_str());
    return refuse(session, "RN2");
  }
  if (!bufferStream(xfer)) {
    printmsg(0, "rsfile: Cannot unbuffer file %s (%s).", visibleText(request.source).c_str(), shown.c_str());
    sendCommand(session, "RN2");
    PRINTERR(shown.c_str());
    return ConversationState::Abort;
  }
  xfer.fileSize = static_cast<uint64_t>(info.st_size);
  // With sizes agreed the master says the largest file it takes; the
  // answer carries the file's mode and size.
  std::string answer = "RY";
  if ((session.features & FEATURE_SIZES) != 0) {
    if (request.size && xfer.fileSize > *request.size) {
      printmsg(0, "rsfile: File %s of %llu bytes is larger than %s takes (%llu), refused", shown.c_str(),
               static_cast<unsigned long long>(xfer.fileSize), remote(session),
               static_cast<unsigned long long>(*request.size));
      closeTransferFile(session, false);
      return refuse(session, "RN6");
    }
    char text[64];
    snprintf(text, sizeof text, "RY 0%o 0x%llx", static_cast<unsigned>(info.st_mode & 0777),
             static_cast<unsigned long long>(xfer.fileSize));
    answer = text;
  }
  if (!sendCommand(session, answer.c_str())) return ConversationState::ConnectionLost;
  printmsg(0, "Sending \"%s\" (%s) as \"%s\"", visibleText(request.source).c_str(), shown.c_str(),
           visibleText(request.destination).c_str());
  xfer.logName = shown;

  if (session.protocol.filepkt(true, xfer.fileSize) != PROTO_OK) return ConversationState::ConnectionLost;
  return ConversationState::SendData;
}

ConversationState rdata(Session &session) {
  TransferState &xfer = session.xfer;
  char *buffer = xfer.buffer.data();
  const size_t size = xfer.buffer.size();
  size_t collected = 0;
  bool ended = false;
  while (collected + session.protocol.receivePacketSize <= size) {
    unsigned length = 0;
    const int rc = session.protocol.getpkt(buffer + collected, &length);
    if (rc == PROTO_RESEND) {
      // The sender starts the file again from its first byte: everything
      // received so far is void.
      if (++xfer.resends > MAX_RESENDS_PER_FILE) {
        printmsg(0, "rdata: File from %s damaged %d times, given up", remote(session), xfer.resends);
        discardTempFile(session);
        return ConversationState::Abort;
      }
      printmsg(0, "rdata: Remote system is sending the file again");
      collected = 0;
      restartFileData(xfer);
      xfer.resumedAt = 0;  // a part kept from an earlier call included
      if (xfer.dataDropped) {
        if (session.protocol.filepkt(false, 0) != PROTO_OK) return ConversationState::ConnectionLost;
        continue;
      }
      if (fflush(xfer.file.get()) != 0 || ftruncate(fileno(xfer.file.get()), 0) != 0) {
        PRINTERR(xfer.tempName.c_str());
        return ConversationState::Abort;
      }
      rewind(xfer.file.get());
      if (session.protocol.filepkt(false, 0) != PROTO_OK) return ConversationState::ConnectionLost;
      continue;
    }
    if (rc != PROTO_OK) return ConversationState::ConnectionLost;
    if (length == 0) {
      ended = true;
      break;
    }
    collected += length;
    if (xfer.dataDropped) {
      // Read and counted, not kept; still within the bounds of a file.
      xfer.byteCount += static_cast<long>(collected);
      collected = 0;
    }
    if (overAnnounced(session, collected)) {
      discardTempFile(session);
      return ConversationState::Abort;
    }
    if (!xfer.dataDropped && !spaceLeft(session, collected)) {
      dropFileData(session, "freespace reached");
      xfer.byteCount += static_cast<long>(collected);
      collected = 0;
    }
    if (static_cast<uint64_t>(xfer.byteCount) + collected > xfer.receiveLimit) {
      // As for a disk that is full: the copy fails and nothing more is
      // written.
      printmsg(0, "rdata: File from %s larger than the limit of %llu bytes, refused", remote(session),
               static_cast<unsigned long long>(xfer.receiveLimit));
      discardTempFile(session);
      return ConversationState::Abort;
    }
  }
  if (collected > 0 && bufwrite(session, buffer, collected) < collected) {
    // The partial copy goes at once, the file under the final name (if
    // any) stays as it was, and the sender keeps its work. A full disk
    // costs this file only; another error ends the conversation.
    const int error = errno;
    printmsg(0, "rdata: Error writing data to file %s (%s).", xfer.tempName.c_str(),
             visibleText(xfer.target).c_str());
    if (!outOfSpace(error)) {
      discardTempFile(session);
      return ConversationState::Abort;
    }
    dropFileData(session, strerror(error));
  }
  return ended ? ConversationState::EndReceivedFile : ConversationState::ReceiveData;
}

ConversationState reof(Session &session) {
  TransferState &xfer = session.xfer;
  // The file is always in its temporary file here (rrfile and srfile, the
  // only ways into receiving, set it up), unless it was given up for want
  // of space.
  bool saved = xfer.dataDropped || closeTransferFile(session, true);
  if (!saved) {
    // A full disk that shows only when the data is flushed: as in rdata.
    const int error = errno;
    PRINTERR(xfer.tempName.c_str());
    if (outOfSpace(error)) dropFileData(session, strerror(error));
  }
  // With file digests agreed the sender's digest follows the end of the
  // file; a copy whose data differs from what was sent never takes the
  // target's name, and the sender keeps the request for another try.
  bool damaged = false;
  if (session.fileDigests) {
    if (!readCommand(session)) return ConversationState::ConnectionLost;
    uint64_t sent = 0;
    if (!parseDigestMessage(xfer.buffer.data(), sent)) {
      printmsg(0, "reof: Expected the digest of %s from %s, got \"%.40s\"", xfer.logName.c_str(),
               remote(session), visibleText(xfer.buffer.data()).c_str());
      discardTempFile(session);
      return ConversationState::Abort;
    }
    if (!xfer.dataDropped && sent != xfer.digest.value()) {
      printmsg(0, "reof: File %s from %s damaged on the line (digest %016llx, sent %016llx), refused",
               xfer.logName.c_str(), remote(session), static_cast<unsigned long long>(xfer.digest.value()),
               static_cast<unsigned long long>(sent));
      damaged = true;
    }
  }
  if (xfer.dataDropped) {
    // The request stays queued: at the sender, or here for a file fetched
    // by our own request.
    printmsg(0, "reof: %s from %s not stored: no space for it here now", xfer.logName.c_str(),
             remote(session));
    if (xfer.request.verb == 'R' && session.scan.workFile) keepCurrentRequest(session);
    xfer.dataDropped = false;
    if (!sendCommand(session, "CN")) return ConversationState::ConnectionLost;
    return ConversationState::NextCommand;
  }
  if (damaged) {
    discardTempFile(session);
    // A file fetched by our own request stays queued for a later call.
    if (xfer.request.verb == 'R' && session.scan.workFile) keepCurrentRequest(session);
    if (!sendCommand(session, "CN5")) return ConversationState::ConnectionLost;
    return ConversationState::NextCommand;
  }
  if (saved && !storeReceivedFile(session)) {
    // rename replaces a file of the target's name in one step (unless the
    // name was changed to be stored: then it replaces none).
    printmsg(0, "reof: Unable to rename %s to %s", xfer.tempName.c_str(), visibleText(xfer.target).c_str());
    PRINTERR(visibleText(xfer.target).c_str());
    saved = false;
  } else if (saved) {
    xfer.tempHold.reset();
    xfer.tempInUse = false;
    xfer.targetDir = PermittedDirectory{};
  }
  if (!saved) {
    // Only the temporary copy goes: the target's old file stays as it was.
    printmsg(0, "reof: Deleting corrupted file %s", xfer.tempName.c_str());
    discardTempFile(session);
  }
  if (saved && xfer.request.verb == 'E' && !writeExecuteFileOfE(session)) {
    // The job cannot be told: its data goes too, the sender keeps the job.
    REMOVE_FILE(xfer.target.c_str());
    saved = false;
  }
  if (saved && xfer.partialRecorded) removeReceivedRecord(remote(session), xfer.request.dataFile);
  xfer.partialRecorded = false;
  if (!sendCommand(session, saved ? storedAnswer(session).c_str() : "CN"))
    return ConversationState::ConnectionLost;
  if (!saved) return ConversationState::Abort;
  // Until the sender's next command it may not have this CY: a
  // conversation that ends before remembers the file (lostTransfer).
  if ((xfer.request.verb == 'S' || xfer.request.verb == 'E') && session.features != 0 &&
      recordableTemp(xfer.request.dataFile)) {
    xfer.ackPending = true;
    xfer.pendingAck.kind = ReceivedRecord::Kind::delivered;
    xfer.pendingAck.temp = xfer.request.dataFile;
    xfer.pendingAck.destination = xfer.request.destination;
    xfer.pendingAck.size = xfer.request.size.value_or(0);
  }

  session.stats.filesReceived += 1;
  session.stats.bytesReceived += static_cast<uint32_t>(movedBytes(xfer));
  completeTransfer(session, "<-");
  return ConversationState::NextCommand;
}
