#include "log/fatal.h"
#include "lines/line.h"

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "support/dates.h"
#include "files/files.h"
#include "log/log.h"
#include "config/string_pool.h"
#include "support/string_util.h"
#include "lines/serial_line.h"
#include "support/wake.h"

int (*activeopenline)(const char *, BPS, bool);
int (*passiveopenline)(const char *, BPS, bool);
unsigned (*sread)(char *, unsigned, unsigned);
int (*swrite)(const char *, unsigned);
void (*ssendbrk)(unsigned);
void (*closeline)();
void (*SIOSPeed)(BPS);
void (*setflowcontrol)(bool);
void (*hangup)();
BPS (*queryspeed)();
bool (*carrierstatus)();
bool (*waitconnect)(unsigned);
int (*gethandle)();
void (*sethandle)(int);

char *commBuffer = nullptr;
size_t commBufferLength = 0;
size_t commBufferUsed = 0;
size_t commBufferStart = 0;
bool lineOpen = false;

namespace {

const CommSuite *const suiteTable[] = {&internalSuite, &namedPipeSuite, &tcpSuite};

bool currentNetwork = false;
const CommSuite *currentSuite = nullptr;
bool carrierDetect = false;  // the modem option "carrierdetect"

}  // namespace

void useSuite(const CommSuite &suite) {
  activeopenline = suite.activeopenline;
  passiveopenline = suite.passiveopenline;
  sread = suite.sread;
  swrite = suite.swrite;
  ssendbrk = suite.ssendbrk;
  closeline = suite.closeline;
  SIOSPeed = suite.SIOSPeed;
  setflowcontrol = suite.setflowcontrol;
  hangup = suite.hangup;
  queryspeed = suite.queryspeed;
  carrierstatus = suite.carrierstatus;
  waitconnect = suite.waitconnect;
  gethandle = suite.gethandle;
  sethandle = suite.sethandle;
  currentNetwork = suite.network;
  currentSuite = &suite;

  if (suite.buffered && commBuffer == nullptr) {
    commBuffer = static_cast<char *>(malloc(COMM_BUFFER_SIZE));
    if (commBuffer == nullptr) OUT_OF_MEMORY();
    commBufferLength = COMM_BUFFER_SIZE;
  } else if (!suite.buffered && commBuffer != nullptr) {
    free(commBuffer);
    commBuffer = nullptr;
    commBufferLength = 0;
  }
  commBufferClear();
}

void commBufferTake(char *to, size_t count) {
  memcpy(to, commBuffer + commBufferStart, count);
  commBufferUsed -= count;
  commBufferStart = commBufferUsed == 0 ? 0 : commBufferStart + count;
}

char *commBufferSpace(size_t &room) {
  if (commBufferStart != 0) {
    memmove(commBuffer, commBuffer + commBufferStart, commBufferUsed);
    commBufferStart = 0;
  }
  room = commBufferLength - commBufferUsed;
  return commBuffer + commBufferUsed;
}

void commBufferClear() {
  commBufferUsed = 0;
  commBufferStart = 0;
}

bool chooseCommunications(const char *name) {
  const CommSuite *chosen = nullptr;
  for (const CommSuite *suite : suiteTable) {
    if (name == nullptr || equalNoCase(name, suite->name)) {
      chosen = suite;
      break;
    }
  }
  if (chosen == nullptr) {
    printmsg(0, "chooseCommunications: Invalid suite name %s", name);
    return false;
  }
  useSuite(*chosen);
  printmsg(chosen == &internalSuite ? 5 : 4, "chooseCommunications: Chose suite %s", chosen->name);
  clearCarrierLatch();
  return true;
}

bool suiteIsNetwork() { return currentNetwork; }

const char *suiteDeviceName() { return currentSuite != nullptr ? currentSuite->devicename : nullptr; }

void setCarrierDetect(bool on) { carrierDetect = on; }

bool checkCarrier() {
  if (!carrierDetect) return true;
  return carrierstatus != nullptr && carrierstatus();
}

unsigned lineWrite(int fd, const char *data, unsigned count, ssize_t (*put)(int, const char *, size_t),
                   const char *name, const WriteWaits *waits) {
  constexpr int WRITE_STALL_MS = 30000;
  size_t done = 0;
  long long stallDeadline = steadyMs() + WRITE_STALL_MS;
  while (done < count) {
    const ssize_t n = put(fd, data + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      stallDeadline = steadyMs() + WRITE_STALL_MS;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const long long start = steadyMs();
      const int rc = pollWithWake(fd, POLLOUT, msUntil(stallDeadline));
      if (waits != nullptr) {
        ++*waits->count;
        *waits->ms += static_cast<unsigned long long>(steadyMs() - start);
      }
      if (rc > 0) continue;
      if (rc < 0 && wakePending()) {
        printmsg(2, "%s: Write interrupted after %zu of %u bytes", name, done, count);
        break;
      }
      REPORT_API_ERROR("DosWrite", rc == 0 ? ETIMEDOUT : errno);
      break;
    }
    REPORT_API_ERROR("DosWrite", n < 0 ? errno : EIO);
    break;
  }
  traceData(data, static_cast<unsigned>(done), true);
  return static_cast<unsigned>(done);
}
