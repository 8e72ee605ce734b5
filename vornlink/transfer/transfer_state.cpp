// The transfer's shared state and the helpers both halves use: commands and
// replies, the current file and its temporary copy, buffers and counts.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/fatal.h"
#include "config/config_file.h"
#include "log/log.h"
#include "modem/modem_file.h"
#include "protocols/protocol.h"
#include "session/session.h"
#include "transfer/transfer.h"

namespace {

constexpr size_t MIN_BUFFER = 1024;
constexpr size_t STREAM_BUFFER = 16384;  // stdio buffer of transferred files

}  // namespace

const char *remote(const Session &session) { return session.remoteName.c_str(); }

bool bufferStream(FILE *file) { return setvbuf(file, nullptr, _IOFBF, STREAM_BUFFER) == 0; }

uint64_t sizeOf(FILE *file) {
  struct stat info;
  if (fstat(fileno(file), &info) != 0) return 0;
  return static_cast<uint64_t>(info.st_size);
}

FilePtr openTempIn(const std::string &directory, unsigned mode, std::string &name) {
  const int fd = createTempFile(directory, "tmp", mode, name);
  if (fd < 0) return nullptr;
  FILE *file = fdopen(fd, "wb");
  if (file == nullptr) {
    const int error = errno;
    close(fd);
    unlink(name.c_str());
    errno = error;
  }
  return FilePtr(file);
}

bool closeTransferFile(Session &session, bool written) {
  FILE *file = session.xfer.file.release();
  if (file == nullptr) return true;
  bool ok = true;
  if (written) {
    if (fflush(file) != 0 || ferror(file)) ok = false;
    if (ok && fsync(fileno(file)) != 0) ok = false;
  }
  if (fclose(file) != 0) ok = false;
  return ok;
}

void discardTempFile(Session &session) {
  TransferState &xfer = session.xfer;
  if (!xfer.tempInUse) return;
  closeTransferFile(session, false);
  REMOVE_FILE(xfer.tempName.c_str());
  xfer.tempInUse = false;
  xfer.tempName.clear();
}

void startRequest(Session &session) {
  TransferState &xfer = session.xfer;
  xfer.logUser = xfer.request.user.substr(0, LOG_USER_LENGTH);
  xfer.byteCount = 0;
  clock_gettime(CLOCK_REALTIME, &xfer.start);
}

bool sendCommand(Session &session, const char *text) {
  printmsg(2, ">>> %s", text);
  if ((!node.options[F_MULTITASK] || debugLevel > 2) && logStream != nullptr) fflush(logStream);
  if (session.protocol.wrmsg(text) != PROTO_OK) return false;
  session.stats.bytesSent += static_cast<uint32_t>(strlen(text) + 1);
  return true;
}

bool readCommand(Session &session) {
  TransferState &xfer = session.xfer;
  if (session.protocol.rdmsg(xfer.buffer.data(), xfer.buffer.size()) != PROTO_OK) return false;
  xfer.buffer.back() = '\0';
  session.stats.bytesReceived += static_cast<uint32_t>(strlen(xfer.buffer.data()) + 1);
  printmsg(2, "<<< %s", xfer.buffer.data());
  return true;
}

long bufill(Session &session, char *buffer, size_t size) {
  TransferState &xfer = session.xfer;
  const size_t count = fread(buffer, 1, size, xfer.file.get());
  xfer.byteCount += static_cast<long>(count);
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
  if (count != length) {
    PRINTERR("bufwrite");
    printmsg(0, "bufwrite: Tried to write %zu bytes, actually wrote %zu", length, count);
    clearerr(xfer.file.get());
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
  xfer.sequence = (xfer.sequence + 99) / 100 * 100;
}

void beginConversation(Session &session) {
  session.xfer.keptFiles.clear();
  session.xfer.keptLines.clear();
}

void lostTransfer(Session &session) {
  closeTransferFile(session, false);
  discardTempFile(session);
}
