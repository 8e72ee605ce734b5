// The time-service simulator as a program, for end-to-end runs: it makes a
// pty, prints the slave's name (the device a modem file names), waits until
// a caller opens it, then serves the header and the time lines on the
// master side until the caller hangs up.
//
//   timesvc [--start EPOCH] [--lines N] [--header-gap MS] [--first-column C]
//           [--dst CODE] [--calibrate N] [--interval MS] [--realtime]
//           [--open-delay MS] [--no-header] [--damage LINE:KIND[:COLUMN]]...
//           [--log FILE] [--wait SECONDS]
//
// KIND is digit-for-dash, drop, cut:COLUMN, zeros, wrong-year or no-echo. The exit
// code is 0 when the caller hung up, 1 when --wait ran out first, 2 for a
// usage error. --log writes the lines sent and the echoes received.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "fdutil.h"
#include "timesvc.h"

namespace {

int usage(const char *why) {
  fprintf(stderr, "timesvc: %s\n", why);
  return 2;
}

bool parseDamage(const char *text, timesvc::LineDamage &damage) {
  static const struct {
    const char *name;
    timesvc::Damage kind;
  } kinds[] = {{"digit-for-dash", timesvc::Damage::digitForDash},
               {"drop", timesvc::Damage::drop},
               {"cut", timesvc::Damage::cut},
               {"zeros", timesvc::Damage::zeros},
               {"wrong-year", timesvc::Damage::wrongYear},
               {"no-echo", timesvc::Damage::noEcho}};
  char *end = nullptr;
  damage.line = static_cast<unsigned>(strtoul(text, &end, 10));
  if (end == text || *end != ':') return false;
  const std::string rest = end + 1;
  const std::string name = rest.substr(0, rest.find(':'));
  for (const auto &k : kinds)
    if (name == k.name) {
      damage.kind = k.kind;
      if (rest.find(':') != std::string::npos)
        damage.column = static_cast<unsigned>(atoi(rest.c_str() + rest.find(':') + 1));
      return true;
    }
  return false;
}

using fdutil::nowMs;

}  // namespace

int main(int argc, char **argv) {
  timesvc::Options options;
  options.start = time(nullptr);
  options.intervalMs = 1000;
  unsigned openDelayMs = 1000;
  unsigned waitSeconds = 120;
  const char *logName = nullptr;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    auto value = [&]() { return argv[++i]; };
    if (arg == "--realtime") {
      options.paced = false;
    } else if (arg == "--no-header") {
      options.header.clear();
    } else if (!hasValue) {
      return usage(("missing value or unknown option " + arg).c_str());
    } else if (arg == "--start") {
      options.start = static_cast<time_t>(strtoll(value(), nullptr, 10));
    } else if (arg == "--lines") {
      options.lines = static_cast<unsigned>(atoi(value()));
    } else if (arg == "--header-gap") {
      options.headerGapMs = static_cast<unsigned>(atoi(value()));
    } else if (arg == "--first-column") {
      options.firstColumn = static_cast<unsigned>(atoi(value()));
    } else if (arg == "--dst") {
      options.dstCode = atoi(value());
    } else if (arg == "--calibrate") {
      options.calibrateAfter = static_cast<unsigned>(atoi(value()));
    } else if (arg == "--interval") {
      options.intervalMs = static_cast<unsigned>(atoi(value()));
    } else if (arg == "--open-delay") {
      openDelayMs = static_cast<unsigned>(atoi(value()));
    } else if (arg == "--wait") {
      waitSeconds = static_cast<unsigned>(atoi(value()));
    } else if (arg == "--log") {
      logName = value();
    } else if (arg == "--damage") {
      timesvc::LineDamage damage{};
      if (!parseDamage(value(), damage)) return usage("bad --damage");
      options.damage.push_back(damage);
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }

  int master = -1, slave = -1;
  if (!fdutil::openRawPty(master, slave)) {
    perror("timesvc: openpty");
    return 1;
  }
  printf("%s\n", ttyname(slave));
  fflush(stdout);
  close(slave);

  const long long deadline = nowMs() + waitSeconds * 1000LL;
  while (!fdutil::ptySlaveOpen(master)) {
    if (nowMs() >= deadline) return 1;
    usleep(20000);
  }
  // Let the caller set the line up before anything arrives.
  usleep(openDelayMs * 1000);

  int rc = 1;
  {
    timesvc::Service service(master, options);
    while (nowMs() < deadline) {
      if (service.clientHungUp()) {
        rc = 0;
        break;
      }
      usleep(20000);
    }
    service.stop();
    if (logName != nullptr) {
      std::ofstream log(logName, std::ios::trunc);
      const auto lines = service.linesSent();
      for (size_t i = 0; i < lines.size(); ++i)
        log << "line " << i << " " << service.timeOfLine(static_cast<unsigned>(i)) << " "
            << (lines[i].size() > 2 ? lines[i].substr(2) : lines[i]) << "\n";
      log << "markers echoed " << service.markersEchoed() << "\n";
    }
  }
  close(master);
  return rc;
}
