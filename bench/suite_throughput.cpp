// Raw throughput of the three communications suites, both ways, measured
// through the current suite's swrite and sread as the protocols use them:
// the serial driver on a pty pair, the named-pipe driver on a Unix socket
// and the TCP driver on loopback. The far end is a plain descriptor served
// by a thread. Also shows what a burst of one-byte reads costs in read()
// calls: the read-ahead buffer must serve it, not one system call per byte.
//
//   suite_throughput [megabytes]     (default 32)
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lines/line.h"
#include "config/config_file.h"
#include "log/log.h"
#include "lines/serial_line.h"
#include "lines/pipe_line.h"
#include "lines/tcp_line.h"

namespace {

// The line every measurement runs on.
Line &benchLine() {
  static Line line;
  return line;
}

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

enum class Direction { in, out };

// Reads (in) or writes (out) exactly count bytes on a plain descriptor (the
// far end).
bool pump(int fd, size_t count, Direction direction) {
  const bool in = direction == Direction::in;
  std::vector<char> chunk(1 << 16, 'x');
  while (count > 0) {
    const size_t wanted = std::min(chunk.size(), count);
    const ssize_t n = in ? read(fd, chunk.data(), wanted) : write(fd, chunk.data(), wanted);
    if (n > 0) {
      count -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      struct pollfd p = {fd, static_cast<short>(in ? POLLIN : POLLOUT), 0};
      if (poll(&p, 1, 20000) <= 0) return false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

struct Result {
  double writeMBs = 0;
  double readMBs = 0;
  size_t burstBytes = 0;
  unsigned long burstReads = 0;
  bool ok = true;
};

// Runs the three measurements on an open line whose far end is farFd.
Result measure(int farFd, size_t bytes, const std::function<unsigned long()> &systemReads) {
  Result result;
  // The line to the far end.
  {
    std::vector<char> block(COMM_BUFFER_SIZE, 'v');
    bool drained = false;
    const Clock::time_point start = Clock::now();
    std::thread farEnd([&] { drained = pump(farFd, bytes, Direction::in); });
    for (size_t sent = 0; sent < bytes;) {
      const unsigned n = static_cast<unsigned>(std::min(block.size(), bytes - sent));
      if (benchLine().write(block.data(), n) != static_cast<int>(n)) {
        result.ok = false;
        break;
      }
      sent += n;
    }
    farEnd.join();
    result.writeMBs = static_cast<double>(bytes) / 1e6 / seconds(start);
    result.ok = result.ok && drained;
  }
  // The far end to the line, in reads of a whole buffer.
  {
    std::vector<char> block(COMM_BUFFER_SIZE);
    bool filled = false;
    const Clock::time_point start = Clock::now();
    std::thread farEnd([&] { filled = pump(farFd, bytes, Direction::out); });
    for (size_t got = 0; got < bytes;) {
      const unsigned n = static_cast<unsigned>(std::min(block.size(), bytes - got));
      if (benchLine().read(block.data(), n, 20) < n) {
        result.ok = false;
        break;
      }
      got += n;
    }
    farEnd.join();
    result.readMBs = static_cast<double>(bytes) / 1e6 / seconds(start);
    result.ok = result.ok && filled;
  }
  // A burst read one byte at a time.
  {
    result.burstBytes = 256 * 1024;
    bool filled = false;
    const unsigned long before = systemReads();
    std::thread farEnd([&] { filled = pump(farFd, result.burstBytes, Direction::out); });
    char c;
    for (size_t got = 0; got < result.burstBytes; ++got) {
      if (benchLine().read(&c, 1, 20) < 1) {
        result.ok = false;
        break;
      }
    }
    farEnd.join();
    result.burstReads = systemReads() - before;
    result.ok = result.ok && filled;
  }
  return result;
}

void print(const char *suite, const char *line, const Result &r) {
  printf("%-11s %-13s %10.1f %10.1f %12zu %9lu %10.1f%s\n", suite, line, r.writeMBs, r.readMBs, r.burstBytes,
         r.burstReads, r.burstReads == 0 ? 0.0 : static_cast<double>(r.burstBytes) / r.burstReads,
         r.ok ? "" : "  (FAILED)");
}

}  // namespace

int main(int argc, char **argv) {
  const size_t megabytes = argc > 1 ? strtoul(argv[1], nullptr, 10) : 32;
  const size_t bytes = megabytes * 1000 * 1000;
  debugLevel = 0;

  printf("Suite throughput, %zu MB each way; one-byte read bursts of 256 KB\n\n", megabytes);
  printf("%-11s %-13s %10s %10s %12s %9s %10s\n", "suite", "line", "write MB/s", "read MB/s", "burst bytes",
         "read()s", "bytes/read");

  // Serial driver on a pty pair: the driver has the slave.
  {
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      perror("openpty");
      return 1;
    }
    const std::string device = ttyname(slave);
    benchLine().choose("internal");
    if (benchLine().activeOpen(device.c_str(), 115200, true) != 0) return 1;
    print("internal", "pty pair", measure(master, bytes, serialSystemReads));
    benchLine().close();
    close(master);
    close(slave);
  }

  char spoolName[] = "/tmp/vornbench.XXXXXX";
  const std::string spool = mkdtemp(spoolName);
  node.spooldir = spool.c_str();

  // Named pipes: a Unix socket.
  {
    benchLine().choose("namedpipes");
    if (benchLine().passiveOpen("pipe", 0, false) != 0) return 1;
    const int far = pipeConnect("\\pipe\\uucp", 0);
    if (far < 0 || !benchLine().waitConnect(10)) return 1;
    print("namedpipes", "unix socket", measure(far, bytes, [] { return pipeStats().systemReads; }));
    close(far);
    benchLine().close();
  }

  // TCP on loopback.
  {
    benchLine().choose("tcp");
    if (benchLine().passiveOpen("127.0.0.1:0", 0, false) != 0) return 1;
    const int far = tcpConnect("127.0.0.1", tcpListeningPort(), 10000);
    if (far < 0 || !benchLine().waitConnect(10)) return 1;
    print("tcp", "loopback", measure(far, bytes, [] { return tcpStats().systemReads; }));
    close(far);
    benchLine().close();
  }

  std::error_code ignored;
  std::filesystem::remove_all(spool, ignored);
  return 0;
}
