/*
 * Runs both ends of a protocol conversation from one plan of messages and files and gathers how
 * each end fared. runPair makes the line, forks a process for each end and, when noise is wanted,
 * a proxy between two lines; each end goes through runEnd and sends its EndReport back through a
 * pipe as raw bytes. Both ends walk the same steps and generate the same contents from each step's
 * seed, so the receiver knows what to expect without a second channel. The parent reads the pipes
 * only after the children have ended.
 */
#include "support/protocol_harness.h"
#include "session/session.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lines/line.h"
#include "protocols/g_protocol.h"
#include "protocols/protocol.h"
#include "session/session_stats.h"
#include "modem/modem_file.h"
#include "support/wake.h"

namespace harness {

namespace {

// The splitmix64 generator: the caller's state advances by a fixed odd constant and a copy of it
// is scrambled. Equal seeds give equal sequences, on which the comparison of sent and received
// data rests.
uint64_t mix(uint64_t &state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void fail(EndReport &report, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Only the first failure is kept, since later ones tend to follow from it. A text too long for the
// report is cut.
void fail(EndReport &report, const char *format, ...) {
  if (report.status != 0) return;
  report.status = 1;
  va_list args;
  va_start(args, format);
  vsnprintf(report.failure, sizeof report.failure, format, args);
  va_end(args);
}

// Sends one file: announcement, data packets, end of file, then a wait for the receiver's "CY". A
// resend request at the end of the file starts again from the announcement, the counterpart of the
// restart in receiveFile.
bool sendFile(EndReport &report, const std::vector<unsigned char> &data) {
  for (;;) {
    if (testline::protocol().filepkt(true, data.size()) != 0) {
      fail(report, "filepkt(true, %zu) failed", data.size());
      return false;
    }
    size_t offset = 0;
    // With packets of 64 bytes, a file of 150 goes out as 64, 64 and 22. An empty file skips the
    // loop and consists of its announcement and end alone.
    while (offset < data.size()) {
      size_t chunk = data.size() - offset;
      if (chunk > testline::protocol().sendPacketSize) chunk = testline::protocol().sendPacketSize;
      if (testline::protocol().sendpkt(reinterpret_cast<const char *>(data.data() + offset),
                                       static_cast<unsigned>(chunk)) != 0) {
        fail(report, "sendpkt failed at offset %zu of %zu", offset, data.size());
        return false;
      }
      offset += chunk;
    }
    const int rc = testline::protocol().eofpkt();
    if (rc == PROTO_RESEND) {
      // A hundred resends are tolerated and the next request fails, so a line that damages every
      // attempt cannot keep the loop going.
      if (++report.fileResends > 100) {
        fail(report, "file of %zu bytes asked for more than 100 times", data.size());
        return false;
      }
      continue;
    }
    if (rc != 0) {
      fail(report, "eofpkt failed (%d) for a file of %zu bytes", rc, data.size());
      return false;
    }
    break;
  }
  char reply[64];
  if (testline::protocol().rdmsg(reply, sizeof reply) != 0) {
    fail(report, "rdmsg of the file confirmation failed");
    return false;
  }
  if (strcmp(reply, "CY") != 0) {
    fail(report, "file confirmation was \"%s\"", reply);
    return false;
  }
  return true;
}

// The g family's 16-bit checksum misses about one single-bit error in a
// hundred. A received file whose every differing packet has the checksum of
// the packet that was sent shows damage no receiver could have seen.
bool onlyUndetectableDamage(const std::vector<unsigned char> &received,
                            const std::vector<unsigned char> &expected) {
  // Equal sizes are also what lets the loop below use one offset for both buffers.
  if (received.size() != expected.size()) return false;
  const size_t packet = testline::protocol().receivePacketSize;
  for (size_t at = 0; at < received.size(); at += packet) {
    const size_t length = std::min(packet, received.size() - at);
    if (memcmp(received.data() + at, expected.data() + at, length) == 0) continue;
    if (length < packet) return false;  // a short packet's segment holds more than its data
    // A receiver could have noticed this packet if the checksums differ, so a single such packet
    // makes the whole file count as wrong.
    if (gchecksum(received.data() + at, static_cast<unsigned>(packet)) !=
        gchecksum(expected.data() + at, static_cast<unsigned>(packet)))
      return false;
  }
  return true;
}

// Collects packets until one of length zero, compares the file with what the seed produced, and
// confirms it only then, so the sender's "CY" also means that the contents were accepted.
bool receiveFile(EndReport &report, const std::vector<unsigned char> &expected, bool gFamily) {
  std::vector<unsigned char> received;
  std::vector<char> packet(testline::protocol().receivePacketSize + 1);
  if (testline::protocol().filepkt(false, 0) != 0) {
    fail(report, "filepkt(false, 0) failed");
    return false;
  }
  for (;;) {
    unsigned length = 0;
    const int rc = testline::protocol().getpkt(packet.data(), &length);
    if (rc == PROTO_RESEND) {
      ++report.fileRestarts;
      // The sender starts over from the first byte; anything kept from the broken attempt would
      // stand in front of the new copy.
      received.clear();
      if (testline::protocol().filepkt(false, 0) != 0) {
        fail(report, "filepkt(false, 0) failed after a restart");
        return false;
      }
      continue;
    }
    if (rc != 0) {
      fail(report, "getpkt failed (%d) after %zu of %zu bytes", rc, received.size(), expected.size());
      return false;
    }
    if (length > testline::protocol().receivePacketSize) {
      fail(report, "getpkt returned %u bytes into a %u byte buffer", length,
           testline::protocol().receivePacketSize);
      return false;
    }
    // sendFile hands over no empty chunk, so a length of zero cannot be confused with data.
    if (length == 0) break;
    received.insert(received.end(), packet.begin(), packet.begin() + length);
  }
  if (received != expected && gFamily && onlyUndetectableDamage(received, expected)) {
    // The damage got past the g checksum: the wire format's limit, not
    // ours. The file is taken as the protocol would take it.
    ++report.undetectedPackets;
  } else if (received != expected) {
    // When one file is the beginning of the other, this stops at the shorter length: 100 correct
    // bytes out of 120 give 100.
    size_t at = 0;
    while (at < received.size() && at < expected.size() && received[at] == expected[at]) ++at;
    fail(report, "file differs: %zu bytes received, %zu expected, first difference at %zu", received.size(),
         expected.size(), at);
    return false;
  }
  if (testline::protocol().wrmsg("CY") != 0) {
    fail(report, "wrmsg of the file confirmation failed");
    return false;
  }
  return true;
}

// The nanosecond part may be negative and then corrects the seconds: from 1.9 to 3.1 is 2 - 0.8 =
// 1.2.
double seconds(const struct timespec &from, const struct timespec &to) {
  return static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

void noSleep(unsigned) {}

// Forks one end. The parent gets the pid, or -1 when the fork failed; the child never returns from
// here.
pid_t startEnd(const Plan &plan, bool master, int fd, int reportFd, const std::vector<int> &closeFds) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // A stray copy of a line or pipe end in this process would keep the others from seeing it close.
  for (int other : closeFds)
    if (other != fd && other != reportFd) close(other);
  wakeAfterFork();
  signal(SIGPIPE, SIG_IGN);
  testline::useDescriptor(fd);
  const EndReport report = runEnd(plan, master);
  if (report.status != 0)
    fprintf(stderr, "%s end of %c: %s\n", master ? "master" : "slave", plan.letter, report.failure);
  // The report travels as raw memory, so EndReport must hold no pointers or owning members. It
  // must also fit the pipe's buffer, because the parent reads only after this process has ended. A
  // failed end writes its report too.
  ssize_t written = write(reportFd, &report, sizeof report);
  (void)written;
  // _exit leaves the parent's exit handlers and unflushed stdio buffers, both copied by the fork,
  // alone.
  _exit(report.status == 0 ? 0 : 1);
}

// Gathers short reads until size bytes are there. An end of file before that gives false, which is
// how a child that died without reporting shows up.
bool readAll(int fd, void *data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, static_cast<char *>(data) + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// runEnd reports the session's error and packet counts as they stand, without subtracting a
// starting value, so counts from an earlier run must be cleared here first.
void setModemDefaults() {
  setPacketDefaults();
  memset(testline::settings().flags, 0, sizeof testline::settings().flags);
  testline::line().carrierDetect = true;
  testline::session().stats = HostStats{};
  testline::protocol();
}

std::vector<unsigned char> fileBytes(uint64_t seed, size_t size) {
  std::vector<unsigned char> bytes(size);
  uint64_t state = seed;
  // Each generated value supplies eight bytes, lowest first, whatever the host's byte order. A
  // size of 13 takes two values and uses five bytes of the second.
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t value = mix(state);
    for (size_t j = 0; j < 8 && i + j < size; ++j)
      bytes[i + j] = static_cast<unsigned char>(value >> (8 * j));
  }
  return bytes;
}

std::string messageText(uint64_t seed, size_t size) {
  std::string text(size, ' ');
  uint64_t state = seed;
  // The remainder runs from 0 to 0x5E, so characters lie between 0x20 and 0x7E: printable, and
  // never the NUL that would end the message early.
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(0x20 + mix(state) % 0x5F);
  return text;
}

// Plays one side of the plan on the line already installed in this process; the other side must
// run the same plan with the opposite master value. An early return leaves the remaining report
// fields zero.
EndReport runEnd(const Plan &plan, bool master) {
  EndReport report{};
  const ProtocolEntry *row = findProtocol(plan.letter);
  if (row == nullptr) {
    fail(report, "no protocol %c", plan.letter);
    return report;
  }
  testline::protocol().use(*row);
  if (testline::protocol().openpk(master) != 0) {
    fail(report, "openpk failed");
    return report;
  }
  report.sendPacket = testline::protocol().sendPacketSize;
  report.receivePacket = testline::protocol().receivePacketSize;
  report.window = testline::protocol().g.w.windowSize;
  std::vector<char> message(64 * 1024);
  for (const Step &step : plan.steps) {
    // A step sent by the slave has fromMaster false, which equals master in the slave and differs
    // in the master, so exactly one side sends.
    const bool sending = step.fromMaster == master;
    if (step.kind == Step::Kind::message) {
      const std::string text = messageText(step.seed, step.size);
      if (sending) {
        if (testline::protocol().wrmsg(text.c_str()) != 0)
          fail(report, "wrmsg of %zu bytes failed", step.size);
      } else if (testline::protocol().rdmsg(message.data(), message.size()) != 0) {
        fail(report, "rdmsg of %zu bytes failed", step.size);
      } else if (text != message.data()) {
        fail(report, "message of %zu bytes arrived as %zu different bytes", step.size,
             strlen(message.data()));
      }
    } else {
      const std::vector<unsigned char> data = fileBytes(step.seed, step.size);
      if (sending)
        sendFile(report, data);
      else
        receiveFile(report, data, plan.letter == 'g' || plan.letter == 'G' || plan.letter == 'v');
    }
    // After a failure the two sides may no longer be at the same step. The protocol is still
    // closed and the statistics are still collected.
    if (report.status != 0) break;
  }
  testline::protocol().closepk();
  report.g = testline::protocol().g.stats;
  report.errors = testline::session().stats.errors;
  report.packets = testline::session().stats.packets;
  return report;
}

// A null noise setting leaves that direction undisturbed; either one being set brings in the
// proxy, and the transport argument is then not used, since both lines are socket pairs. A failure
// to make the lines or pipes returns the outcome as initialized.
PairOutcome runPair(const Plan &plan, testline::Transport transport, int limitSeconds,
                    const noise::Settings *toSlave, const noise::Settings *toMaster) {
  PairOutcome outcome;
  const bool noisy = toSlave != nullptr || toMaster != nullptr;
  int masterFd, slaveFd, proxyMaster = -1, proxySlave = -1;
  if (noisy) {
    if (!testline::makeLine(testline::Transport::socketpair, &masterFd, &proxyMaster)) return outcome;
    if (!testline::makeLine(testline::Transport::socketpair, &proxySlave, &slaveFd)) return outcome;
  } else if (!testline::makeLine(transport, &masterFd, &slaveFd)) {
    return outcome;
  }
  int masterPipe[2], slavePipe[2], proxyPipe[2];
  if (pipe(masterPipe) != 0 || pipe(slavePipe) != 0 || pipe(proxyPipe) != 0) return outcome;
  std::vector<int> fds = {masterFd,     slaveFd,      masterPipe[0], masterPipe[1],
                          slavePipe[0], slavePipe[1], proxyPipe[0],  proxyPipe[1]};
  if (noisy) {
    fds.push_back(proxyMaster);
    fds.push_back(proxySlave);
  }

  // Set before the forks so that both ends inherit it and protocol pauses cost no time.
  testline::protocol().sleeper = noSleep;
  struct rusage before;
  // This usage is a running total over all children reaped so far, including those of earlier
  // runs, hence the difference taken at the end.
  getrusage(RUSAGE_CHILDREN, &before);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);

  pid_t proxy = -1;
  if (noisy) {
    proxy = fork();
    if (proxy == 0) {
      for (int fd : fds)
        if (fd != proxyMaster && fd != proxySlave && fd != proxyPipe[1]) close(fd);
      signal(SIGPIPE, SIG_IGN);
      const noise::Settings quiet{};
      noise::Counts counts[2];
      noise::runProxy(proxyMaster, proxySlave, toSlave != nullptr ? *toSlave : quiet,
                      toMaster != nullptr ? *toMaster : quiet, &counts[0], &counts[1]);
      ssize_t written = write(proxyPipe[1], counts, sizeof counts);
      (void)written;
      _exit(0);
    }
  }
  const pid_t masterPid = startEnd(plan, true, masterFd, masterPipe[1], fds);
  const pid_t slavePid = startEnd(plan, false, slaveFd, slavePipe[1], fds);
  // The parent keeps just the reading ends. With a writing end still open here, readAll would wait
  // forever for a child that died without a report.
  for (int fd : fds)
    if (fd != masterPipe[0] && fd != slavePipe[0] && fd != proxyPipe[0]) close(fd);

  // Reap the ends within the limit; whatever is left is killed by its id.
  struct Child {
    pid_t pid;
    int *exit;
    bool done;
  };
  int proxyExit = -1;
  // A failed fork, or a proxy that was not wanted, has a pid of -1 and counts as done from the
  // start, which also keeps it away from waitpid and kill.
  Child children[3] = {{masterPid, &outcome.masterExit, masterPid <= 0},
                       {slavePid, &outcome.slaveExit, slavePid <= 0},
                       {proxy, &proxyExit, proxy <= 0}};
  const time_t deadline = time(nullptr) + limitSeconds;
  bool endsDone = false;
  time_t proxyDeadline = 0;
  for (;;) {
    bool all = true;
    for (Child &child : children) {
      if (child.done) continue;
      int status;
      const pid_t rc = waitpid(child.pid, &status, WNOHANG);
      if (rc == child.pid) {
        child.done = true;
        *child.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        all = false;
      }
    }
    if (all) break;
    // Once both ends are gone the proxy has five seconds to finish and write its counts, rather
    // than the rest of the limit.
    if (!endsDone && children[0].done && children[1].done) {
      endsDone = true;
      proxyDeadline = time(nullptr) + 5;
    }
    const time_t now = time(nullptr);
    if (now >= deadline || (endsDone && now >= proxyDeadline)) {
      for (Child &child : children) {
        if (child.done) continue;
        kill(child.pid, SIGKILL);
        int status;
        // The status is not stored, so a child killed for lateness keeps the exit value it started
        // with.
        waitpid(child.pid, &status, 0);
        child.done = true;
      }
      break;
    }
    usleep(2000);
  }
  struct timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  struct rusage after;
  // Taken after the reaping, because a child's usage is added only when it has been waited for.
  // The proxy's share is included.
  getrusage(RUSAGE_CHILDREN, &after);
  outcome.wallSeconds = seconds(start, end);
  outcome.cpuSeconds = static_cast<double>(after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                       static_cast<double>(after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                       static_cast<double>(after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6 +
                       static_cast<double>(after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e6;
  // Death by a signal is recorded as 128 plus its number, such as 139 for signal 11, and does not
  // count as finished. An exit code of 1 does, so the reports' status must be checked as well.
  outcome.finished = outcome.masterExit >= 0 && outcome.masterExit < 128 && outcome.slaveExit >= 0 &&
                     outcome.slaveExit < 128;
  if (!readAll(masterPipe[0], &outcome.master, sizeof outcome.master)) {
    // A partial read may have filled some fields, so the report is reset. Status -1 tells a
    // missing report from a failure the end described itself, which is 1.
    outcome.master = EndReport{};
    outcome.master.status = -1;
    snprintf(outcome.master.failure, sizeof outcome.master.failure, "no report (exit %d)",
             outcome.masterExit);
  }
  if (!readAll(slavePipe[0], &outcome.slave, sizeof outcome.slave)) {
    outcome.slave = EndReport{};
    outcome.slave.status = -1;
    snprintf(outcome.slave.failure, sizeof outcome.slave.failure, "no report (exit %d)", outcome.slaveExit);
  }
  if (noisy) {
    noise::Counts counts[2];
    // Without the proxy's complete counts, those in the outcome stay as initialized and the run is
    // not failed for it.
    if (readAll(proxyPipe[0], counts, sizeof counts)) {
      outcome.toSlave = counts[0];
      outcome.toMaster = counts[1];
    }
  }
  close(masterPipe[0]);
  close(slavePipe[0]);
  close(proxyPipe[0]);
  return outcome;
}

}  // namespace harness
