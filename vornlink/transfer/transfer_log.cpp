// The transfer log: the rate of each completed file, and its one-line
// record in "syslog" in the spool directory.
#include "transfer/transfer_log.h"

#include <ctime>
#include <string>
#include <utility>

#include "files/log_file.h"
#include "log/fatal.h"
#include "config/config_file.h"
#include "log/log.h"
#include "modem/modem_file.h"
#include "session/session.h"
#include "ipc/local_sockets.h"
#include "transfer/transfer.h"
#include "support/string_util.h"

namespace {

// The bracket of a record: on the calling side the device or address
// called; on the answering side the address a TCP call came in on, else
// the modem file's device.
std::string lineName(Session &session) {
  // Without a modem the record's bracket is empty. After that the order decides: a called name
  // wins, then the local address of the connection, then the configured device.
  if (session.modem == nullptr) return "";
  if (!session.line().calledName.empty()) return session.line().calledName;
  if (std::string local = localName(session.line().handle()); !local.empty()) return local;
  return session.settings().device != nullptr ? session.settings().device : "";
}

}  // namespace

FilePtr openTransferLog() {
  const std::string name = makeFileName(node.spooldir != nullptr ? node.spooldir : ".", "syslog");
  FilePtr file = openFile(name.c_str(), "a", OPEN_NOFOLLOW | OPEN_LOG);
  if (!file || setvbuf(file.get(), nullptr, _IONBF, 0) != 0) {
    PRINTERR("syslog");
    return nullptr;
  }
  return file;
}

FILE *TransferLog::stream() {
  // A stream that was never opened stays null here; only one opened before a rotation is replaced.
  // If the new open fails, the old stream and generation stay, so the next call tries again.
  if (stream_ && generation_ != logGeneration()) {
    FilePtr fresh = openTransferLog();
    if (fresh) {
      stream_ = std::move(fresh);
      generation_ = logGeneration();
    }
  }
  return stream_.get();
}

bool TransferLog::open() {
  // Taken before the open, so a rotation in between shows as a mismatch and stream() opens the
  // file again.
  generation_ = logGeneration();
  stream_ = openTransferLog();
  return stream_ != nullptr;
}

void completeTransfer(Session &session, const char *direction) {
  const TransferState &xfer = session.xfer;
  if (!node.options[F_SYSLOG] && debugLevel <= 2) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Milliseconds; the nanosecond part may be negative. From 10.900 s to 12.150 s gives 2000 - 750
  // = 1250.
  long long elapsed = static_cast<long long>(now.tv_sec - xfer.start.tv_sec) * 1000 +
                      (now.tv_nsec - xfer.start.tv_nsec) / 1000000;
  // The real-time clock can be set back, and a short file can take under a millisecond; the rate
  // below divides by this.
  if (elapsed <= 0) elapsed = 1;
  printmsg(2, "Transfer completed, %ld chars/sec",
           static_cast<long>(static_cast<long long>(movedBytes(xfer)) * 1000 / elapsed));
  if (!node.options[F_SYSLOG]) return;

  struct tm local;
  const time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  // Counts records, not files: with the option off it stays. initTransfer() rounds it up to a full
  // hundred, so after 3 the next record there is 101.
  ++session.xfer.sequence;

  FilePtr own;
  FILE *stream = session.transferLog != nullptr ? session.transferLog->stream() : nullptr;
  if (node.options[F_MULTITASK]) {
    own = openTransferLog();
    if (!own) return;
    stream = own.get();
  } else if (stream == nullptr) {
    PRINTERR("syslog");
    return;
  }
  // The month counts from 0, hence the + 1. An elapsed time of 1250 prints as "1.25", with further
  // digits cut off.
  fprintf(stream, "%s!%s %c %s (%d/%d-%02d:%02d:%02d) (C,%ld,%ld) [%s] %s %ld / %lld.%02lld secs\n",
          viaName(session), xfer.logUser.c_str(), xfer.execute.workLine.empty() ? xfer.request.verb : 'E',
          visibleText(xfer.logName).c_str(), local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
          local.tm_sec, xfer.pid, xfer.sequence, lineName(session).c_str(), direction, movedBytes(xfer),
          elapsed / 1000, elapsed % 1000 / 10);
  if (!own) fflush(stream);
}
