// The transfer's shared state and the helpers both halves use: commands and
// replies, the current file and its temporary copy, buffers and counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/fatal.h"
#include "config/config_file.h"
#include "files/stale_temps.h"
#include "support/string_util.h"
#include "log/log.h"
#include "modem/modem_file.h"
#include "protocols/protocol.h"
#include "session/session.h"
#include "transfer/transfer.h"

namespace {

// Moves commands and file data between the session's protocol and the disk, with the state of the
// current file kept in session.xfer. initTransfer has to size the buffer before readCommand fills
// it. startRequest then clears the counters of a request, and bufill or bufwrite advance the byte
// count and the digest with each block. A received file grows under a temporary name:
// closeTransferFile reports whether its data reached the disk, after which storeReceivedFile
// renames it or discardTempFile removes it.
constexpr size_t MIN_BUFFER = 1024;
constexpr size_t STREAM_BUFFER = 65536;  // stdio buffer of transferred files
constexpr int FREE_NAME_TRIES = 1000;

// The name with a number before its extension: "report.txt" and 2 give
// "report-2.txt"; a name without an extension gets the number at its end.
std::string numberedName(const std::string &leaf, int number) {
  const size_t dot = leaf.rfind('.');
  std::string suffix(1, '-');
  suffix += std::to_string(number);
  std::string name = leaf;
  // Only the last dot starts an extension, and a leading dot does not: "a.tar.gz" and 1 give
  // "a.tar-1.gz", ".profile" and 1 give ".profile-1".
  name.insert(dot == std::string::npos || dot == 0 ? name.size() : dot, suffix);
  return name;
}

// Renames within the directory without replacing a file: false with
// EEXIST when the name is taken.
bool renameNoReplace(int directory, const std::string &from, const std::string &to) {
  if (renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL and ENOSYS mean that the flag or the call is not supported here. Other errors, EEXIST
  // among them, are the answer for the caller.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a link cannot replace either.
  if (linkat(directory, from.c_str(), directory, to.c_str(), 0) != 0) return false;
  // After the link the file has both names; this drops the temporary one.
  unlinkat(directory, from.c_str(), 0);
  return true;
}

}  // namespace

const char *remote(const Session &session) { return session.remoteName.c_str(); }

// The buffer is given, not left to stdio: asked for a size without one,
// the C library keeps its own choice (the file system's block, 4 KiB).
bool bufferStream(TransferState &xfer) {
  // Allocated once and used again for later files. The call has to come before the first read or
  // write of the stream, as setvbuf requires.
  if (!xfer.streamBuffer) xfer.streamBuffer = std::make_unique<char[]>(STREAM_BUFFER);
  return setvbuf(xfer.file.get(), xfer.streamBuffer.get(), _IOFBF, STREAM_BUFFER) == 0;
}

uint64_t sizeOf(FILE *file) {
  struct stat info;
  if (fstat(fileno(file), &info) != 0) return 0;
  return static_cast<uint64_t>(info.st_size);
}

FilePtr openTempIn(const std::string &directory, unsigned mode, std::string &name) {
  const int fd = createHeldTempFile(directory, mode, name);
  if (fd < 0) return nullptr;
  printmsg(5, "Generated temporary name: %s", name.c_str());
  FILE *file = fdopen(fd, "wb");
  if (file == nullptr) {
    // close and unlink may change errno, so the cause of the fdopen failure is kept for the
    // caller, who gets a null FilePtr.
    const int error = errno;
    close(fd);
    unlink(name.c_str());
    errno = error;
  }
  return FilePtr(file);
}

FilePtr openTempAt(const PermittedDirectory &directory, unsigned mode, std::string &leaf) {
  const int fd = createHeldTempFileAt(directory.fd.get(), mode, leaf);
  if (fd < 0) return nullptr;
  FILE *file = fdopen(fd, "wb");
  if (file == nullptr) {
    const int error = errno;
    close(fd);
    unlinkat(directory.fd.get(), leaf.c_str(), 0);
    errno = error;
  }
  return FilePtr(file);
}

FilePtr openReadableAt(const PermittedDirectory &directory, struct stat &info) {
  // Not blocking: a pipe put where a file was expected must not hold the
  // conversation.
  const int fd =
      openat(directory.fd.get(), directory.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // The open descriptor is examined, not the name, so the file that was checked is the one that is
  // read even if the name is replaced meanwhile.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    close(fd);
    errno = error;
    return nullptr;
  }
  // The flag was wanted for the open only; reads of the regular file use ordinary blocking mode.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE *file = fdopen(fd, "rb");
  if (file == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return FilePtr(file);
}

bool storeReceivedFile(Session &session) {
  TransferState &xfer = session.xfer;
  // A file that could be kept for a restart was private meanwhile: it gets
  // the mode a new one has.
  if (xfer.tempPrivate && xfer.targetDir.fd.valid() && xfer.tempHold.valid()) {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(xfer.tempHold.get(), 0666 & ~mask);
  }
  if (!xfer.targetDir.fd.valid()) return renameFile(xfer.tempName.c_str(), xfer.target.c_str()) == 0;
  const int directory = xfer.targetDir.fd.get();
  if (!xfer.keepOthers)
    return renameat(directory, xfer.tempLeaf.c_str(), directory, xfer.targetDir.leaf.c_str()) == 0;
  const std::string wanted = xfer.targetDir.leaf;
  for (int number = 0; number < FREE_NAME_TRIES; ++number) {
    const std::string leaf = number == 0 ? wanted : numberedName(wanted, number);
    if (renameNoReplace(directory, xfer.tempLeaf, leaf)) {
      if (number > 0) {
        xfer.targetDir.leaf = leaf;
        const std::string stored = xfer.targetDir.path + (xfer.targetDir.path == "/" ? "" : "/") + leaf;
        printmsg(0, "reof: \"%s\" is taken by another file, \"%s\" stored as \"%s\"",
                 visibleText(xfer.target).c_str(), visibleText(xfer.request.destination).c_str(),
                 visibleText(stored).c_str());
        xfer.target = stored;
        xfer.logName = stored;
      }
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

bool ownerMayAccess(Session &session, const char *what, const std::string &name, const struct stat *info,
                    const std::vector<struct stat> &chain) {
  if (!session.scan.workFile) return true;
  struct stat work;
  if (fstat(fileno(session.scan.workFile.get()), &work) != 0) return false;
  // The owner of the open work file counts as the user who queued the request.
  const uid_t owner = work.st_uid;
  // An empty chain is refused, since nothing is known about the directories then.
  bool allowed = !chain.empty();
  for (size_t i = 0; i < chain.size() && allowed; ++i) {
    // chain[0] is the directory to be written into when info is null, so it needs write and search
    // permission. The other entries are only passed through and need search alone.
    const int wanted = (info == nullptr && i == 0) ? (W_OK | X_OK) : X_OK;
    allowed = userMayAccess(owner, chain[i], wanted);
  }
  if (allowed && info != nullptr) allowed = userMayAccess(owner, *info, R_OK);
  if (!allowed)
    printmsg(0, "%s: %s \"%s\" of %s refused: user %lu, who queued it, may not %s it", what,
             info != nullptr ? "Source" : "Target", visibleText(name).c_str(),
             session.scan.workFileName.c_str(), static_cast<unsigned long>(owner),
             info != nullptr ? "read" : "write");
  return allowed;
}

bool closeTransferFile(Session &session, bool written) {
  // Taken out of the FilePtr so that fclose is called here and its result can be seen. With no
  // file open there is nothing to lose, and the answer is true.
  FILE *file = session.xfer.file.release();
  if (file == nullptr) return true;
  // An flock belongs to the open file description, which the duplicate shares, so the lock
  // outlasts the fclose below.
  if (session.xfer.tempInUse && !session.xfer.tempHold.valid())
    session.xfer.tempHold.reset(fcntl(fileno(file), F_DUPFD_CLOEXEC, 0));
  bool ok = true;
  if (written) {
    // The order matters: fsync covers only what fflush has already handed from the stdio buffer to
    // the system.
    if (fflush(file) != 0 || ferror(file)) ok = false;
    if (ok && fsync(fileno(file)) != 0) ok = false;
  }
  if (fclose(file) != 0) ok = false;
  return ok;
}

void discardTempFile(Session &session) {
  TransferState &xfer = session.xfer;
  if (!xfer.tempInUse) return;
  if (xfer.partialRecorded) removeReceivedRecord(remote(session), xfer.request.dataFile);
  xfer.partialRecorded = false;
  closeTransferFile(session, false);
  if (xfer.targetDir.fd.valid()) {
    if (unlinkat(xfer.targetDir.fd.get(), xfer.tempLeaf.c_str(), 0) != 0) PRINTERR(xfer.tempName.c_str());
  } else {
    REMOVE_FILE(xfer.tempName.c_str());
  }
  // Removed: its space comes free once the last descriptor goes.
  xfer.tempHold.reset();
  xfer.tempInUse = false;
  xfer.tempName.clear();
  xfer.tempLeaf.clear();
  xfer.targetDir = PermittedDirectory{};
}

void startRequest(Session &session) {
  TransferState &xfer = session.xfer;
  xfer.logUser = visibleText(xfer.request.user.substr(0, LOG_USER_LENGTH));
  xfer.execute = {};
  xfer.sentWholeAgain = false;
  xfer.resumedAt = xfer.sentFrom = 0;
  restartFileData(xfer);
  xfer.resends = 0;
  xfer.keepOthers = false;
  xfer.dataDropped = false;
  clock_gettime(CLOCK_REALTIME, &xfer.start);
}

void restartFileData(TransferState &xfer) {
  xfer.byteCount = 0;
  xfer.digest.reset();
}

namespace {
constexpr char DIGEST_PREFIX[] = "Dcrc64=";
constexpr size_t DIGEST_DIGITS = 16;
}  // namespace

// Sixteen digits with leading zeros, since parseDigestMessage accepts no other length: 255 gives
// "Dcrc64=00000000000000ff". With the final NUL that takes 24 of the 32 bytes.
void formatDigestMessage(uint64_t value, char *text) {
  snprintf(text, DIGEST_MESSAGE_SIZE, "%s%016llx", DIGEST_PREFIX, static_cast<unsigned long long>(value));
}

// Wants the exact prefix, exactly 16 digits and lower-case letters. After a bad digit value is
// left partly filled, so it counts only when the answer is true.
bool parseDigestMessage(const char *text, uint64_t &value) {
  const size_t prefix = sizeof DIGEST_PREFIX - 1;
  if (strncmp(text, DIGEST_PREFIX, prefix) != 0 || strlen(text) != prefix + DIGEST_DIGITS) return false;
  value = 0;
  for (const char *p = text + prefix; *p != '\0'; ++p) {
    const char c = *p;
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else
      return false;
    // Each digit shifts in four bits: "1f" at the end goes from 1 to 1 * 16 + 15 = 31. Sixteen
    // digits fill the 64 bits exactly, so none is shifted out.
    value = (value << 4) | digit;
  }
  return true;
}

bool sendCommand(Session &session, const char *text) {
  printmsg(2, ">>> %s", text);
  // Puts the command into the log before the protocol starts writing it.
  if ((!node.options[F_MULTITASK] || debugLevel > 2) && logStream != nullptr) fflush(logStream);
  if (session.protocol.wrmsg(text) != PROTO_OK) return false;
  // The terminating NUL is counted too, so a two-character command adds 3. A command that failed
  // adds nothing.
  session.stats.bytesSent += static_cast<uint32_t>(strlen(text) + 1);
  return true;
}

bool readCommand(Session &session) {
  TransferState &xfer = session.xfer;
  if (session.protocol.rdmsg(xfer.buffer.data(), xfer.buffer.size()) != PROTO_OK) return false;
  // Bounds the strlen below even when the message filled the whole buffer.
  xfer.buffer.back() = '\0';
  session.stats.bytesReceived += static_cast<uint32_t>(strlen(xfer.buffer.data()) + 1);
  printmsg(2, "<<< %s", visibleText(xfer.buffer.data()).c_str());
  return true;
}

// A short count without a stream error is the end of the file, so 0 means that no data is left and
// only -1 is a failure.
long bufill(Session &session, char *buffer, size_t size) {
  TransferState &xfer = session.xfer;
  const size_t count = fread(buffer, 1, size, xfer.file.get());
  xfer.byteCount += static_cast<long>(count);
  if (session.fileDigests) xfer.digest.update(buffer, count);  // else nobody reads it
  if (count < size && ferror(xfer.file.get())) {
    PRINTERR("bufill");
    clearerr(xfer.file.get());
    return -1;
  }
  return static_cast<long>(count);
}

size_t bufwrite(Session &session, const char *data, size_t length) {
  TransferState &xfer = session.xfer;
  const size_t count = fwrite(data, 1, length, xfer.file.get());
  xfer.byteCount += static_cast<long>(count);
  if (session.fileDigests) xfer.digest.update(data, length);  // what came over the line
  if (count != length) {
    const int error = errno;  // the caller tells a full disk from other errors
    PRINTERR("bufwrite");
    printmsg(0, "bufwrite: Tried to write %zu bytes, actually wrote %zu", length, count);
    clearerr(xfer.file.get());
    errno = error;
  }
  return count;
}

void initTransfer(Session &session) {
  TransferState &xfer = session.xfer;
  size_t size = std::max<size_t>(MIN_BUFFER, session.settings().xferBufSize > 0
                                                 ? static_cast<size_t>(session.settings().xferBufSize)
                                                 : 0);
  // A packet of the running protocol must always fit.
  size = std::max<size_t>(size, session.protocol.receivePacketSize);
  if (xfer.buffer.size() != size) xfer.buffer.assign(size, '\0');
  xfer.pid = static_cast<long>(getpid());
  // "maxfilesize" is at least 1 once loaded; a value set otherwise counts
  // as 1.
  xfer.receiveLimit = static_cast<uint64_t>(std::max<int32_t>(node.maxFileSize, 1)) << 20;
  xfer.keepFree = static_cast<uint64_t>(std::max<int32_t>(node.freeSpace, 0)) << 20;
  xfer.sequence = (xfer.sequence + 99) / 100 * 100;
}

void removeStaleTempFiles(const Session &session) {
  CleanReport report;
  // Partial files kept for a restart are no stale files.
  const std::set<std::string> partial = partialFiles();
  if (node.spooldir != nullptr)
    cleanTemporaryFiles({node.spooldir}, 0, false, report, CleanDepth::topOnly, &partial);
  std::vector<std::string> publicDirectories;
  if (node.pubdir != nullptr) publicDirectories.emplace_back(node.pubdir);
  if (session.security != nullptr && session.security->pubdir != nullptr &&
      (node.pubdir == nullptr || strcmp(session.security->pubdir, node.pubdir) != 0))
    publicDirectories.emplace_back(session.security->pubdir);
  cleanTemporaryFiles(publicDirectories, 0, false, report, CleanDepth::wholeTree, &partial);
  for (const std::string &path : report.removed)
    printmsg(0, "Removed stale temporary file %s", visibleText(path).c_str());
  for (const std::string &problem : report.errors)
    printmsg(1, "Temporary files: cannot examine %s", visibleText(problem).c_str());
}

void beginConversation(Session &session) {
  session.xfer.keptFiles.clear();
  session.xfer.keptLines.clear();
  session.scan.skipped.clear();
  session.xfer.ackPending = false;
  if (!session.remoteName.empty())
    pruneReceivedRecords(session.remoteName, RECEIVED_RECORD_AGE, PARTIAL_FILES_KEPT);
  removeStaleTempFiles(session);
}

namespace {

// The conversation ends: a received file whose CY the sender may not have
// had is remembered, so that offered again it is answered "received".
void rememberPendingAck(Session &session) {
  TransferState &xfer = session.xfer;
  if (!xfer.ackPending) return;
  xfer.ackPending = false;
  xfer.pendingAck.when = time(nullptr);
  if (writeReceivedRecord(remote(session), xfer.pendingAck))
    printmsg(1, "%s from %s may not have had its acknowledgement: remembered",
             visibleText(xfer.pendingAck.destination).c_str(), remote(session));
}

}  // namespace

void lostTransfer(Session &session) {
  TransferState &xfer = session.xfer;
  rememberPendingAck(session);
  // A transfer that broke off keeps its file for a restart when one is
  // agreed: private now, its record written when it began.
  if (xfer.tempInUse && xfer.partialRecorded) {
    // (A file complete but for its digest is closed, held by tempHold.)
    if (xfer.file) {
      fflush(xfer.file.get());
      fchmod(fileno(xfer.file.get()), 0600);
    } else if (xfer.tempHold.valid()) {
      fchmod(xfer.tempHold.get(), 0600);
    }
    const long kept = xfer.byteCount;
    closeTransferFile(session, false);
    xfer.tempHold.reset();
    printmsg(0, "%s from %s broke off after %ld bytes: kept for a restart", xfer.tempName.c_str(),
             remote(session), kept);
    xfer.tempInUse = false;
    xfer.partialRecorded = false;
    xfer.targetDir = PermittedDirectory{};
    return;
  }
  closeTransferFile(session, false);
  discardTempFile(session);
}

void keepPendingAck(Session &session) { rememberPendingAck(session); }
