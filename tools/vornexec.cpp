// vornexec -- run the commands that neighbours sent (their rmail and rnews
// jobs).
//
// Usage: vornexec [-s system] [-x level]
//
// vornlink -U starts it after a call ("-s system -x level"); it also runs
// by hand and from a timer, for every system when -s is absent. For each
// system it takes the system's vornexec lock (a second vornexec for the
// same system leaves a note that makes the first look again, and ends),
// and, with "maximumvornexec" set, one of that many slots shared by all
// systems; then it runs every job of the system that can run now
// (lib/exec/job_execution.h). The log is vornexec.log in the spool
// directory.
//
// Exit codes: 0 done (whatever the jobs did: failed jobs are reported to
// their requesters), 1 the configuration or the spool could not be used, 4
// usage error.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "exec/execution_spool.h"
#include "exec/job_execution.h"
#include "files/files.h"
#include "files/log_file.h"
#include "log/log.h"
#include "support/process_state.h"
#include "tables/hosts.h"
#include "tables/permissions.h"
#include "tables/system_locks.h"

namespace {

enum : int { EXIT_DONE = 0, EXIT_CANNOT = 1, EXIT_USAGE = 4 };

const char *const usageText = "Usage: vornexec [-s system] [-x level]\n";
const char *const helpText =
    "       vornexec -h | --help | -V | --version\n"
    "Runs the commands that neighbours sent (rmail, rnews and the others their\n"
    "PERMISSIONS entry lists), once each, for the system named or for every\n"
    "system. Jobs whose files have not all arrived wait (\"executewait\" days);\n"
    "a failed or refused job is set aside and its requester told by mail.\n"
    "\n"
    "  -s system      only this system's jobs\n"
    "  -x level       the debug level of the log (vornexec.log in the spool)\n"
    "  -h, --help     show this text\n"
    "  -V, --version  show the version\n"
    "\n"
    "The configuration is read as the daemon reads it (VORNSYSRC, VORNUSRRC).\n"
    "Exit codes: 0 done, 1 the configuration or the spool could not be used,\n"
    "4 usage error.\n";

std::atomic<bool> stopRequested{false};

void onSignal(int) { stopRequested = true; }

void catchSignals() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = onSignal;
  for (const int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// Waits for one of the slots "maximumvornexec" allows; none needed when it
// is 0. Null when a stop came first.
std::unique_ptr<SystemLock> takeSlot() {
  const int slots = node.maxExecutions;
  auto lock = std::make_unique<SystemLock>();
  if (slots <= 0) return lock;
  const int saved = debugLevel;
  bool reported = false;
  while (!stopRequested) {
    for (int slot = 0; slot < slots; ++slot) {
      const std::string name = "*xqt" + std::to_string(slot);
      debugLevel = -1;  // a busy slot is no news
      const bool taken = lock->lock(name.c_str(), B_VORNEXEC);
      debugLevel = saved;
      if (taken) return lock;
    }
    if (!reported) {
      printmsg(1, "vornexec: all %d slots in use; waiting", slots);
      reported = true;
    }
    sleep(1);
  }
  return nullptr;
}

void logReport(const std::string &system, const PassReport &r) {
  if (r.ran + r.failed + r.waiting + r.duplicates + r.running + r.setAside + r.orphans == 0) {
    printmsg(2, "vornexec: nothing to run for %s", system.c_str());
    return;
  }
  printmsg(1,
           "vornexec: %s: %d run, %d failed, %d waiting, %d already run, %d running elsewhere, %d set aside, "
           "%d stray data files removed",
           system.c_str(), r.ran, r.failed, r.waiting, r.duplicates, r.running, r.setAside, r.orphans);
}

// Runs a system's jobs under its lock; a vornexec that finds the lock taken
// leaves the note "again", which the holder looks for before it lets go.
void serveSystem(const HostEntry &host) {
  const std::string again = executionDirectory(host.hostname) + "/again";
  makeDirectory(executionDirectory(host.hostname).c_str());
  const ExecutionLimits limits = configuredLimits();
  for (int round = 0; round < 100 && !stopRequested; ++round) {
    // The note first, then the lock: a holder that has not let go yet sees
    // the note when it looks after its pass.
    FILE *note = fopen(again.c_str(), "we");
    if (note != nullptr) fclose(note);
    SystemLock lock;
    if (!lock.lock(host.hostname, B_VORNEXEC)) {
      printmsg(2, "vornexec: another vornexec serves %s", host.hostname);
      return;
    }
    const std::unique_ptr<SystemLock> slot = takeSlot();
    if (!slot) return;
    while (!stopRequested && unlink(again.c_str()) == 0)
      logReport(host.hostname, runSystemJobs(host, limits, stopRequested));
    if (slot->held()) slot->unlock();
    lock.unlock();
    // A note left after the last look: somebody asked while we let go.
    if (access(again.c_str(), F_OK) != 0) return;
  }
}

}  // namespace

int main(int argc, char **argv) {
  programName = "vornexec";
  logStream = stderr;
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      printf("%s%s", usageText, helpText);
      return EXIT_DONE;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("vornexec (%s) %s\n", productName, versionText);
      return EXIT_DONE;
    }
  }
  std::string system;
  int debug = -1;
  opterr = 0;
  for (int c; (c = getopt(argc, argv, "s:x:hV")) != -1;) {
    switch (c) {
      case 's':
        system = optarg;
        break;
      case 'x':
        debug = atoi(optarg);
        break;
      case 'h':
        printf("%s%s", usageText, helpText);
        return EXIT_DONE;
      case 'V':
        printf("vornexec (%s) %s\n", productName, versionText);
        return EXIT_DONE;
      default:
        fputs(usageText, stderr);
        return EXIT_USAGE;
    }
  }
  if (optind != argc) {
    fputs(usageText, stderr);
    return EXIT_USAGE;
  }
  catchSignals();
  if (!loadConfiguration(B_VORNLINK | B_VORNEXEC)) {
    fprintf(stderr, "vornexec: cannot load the configuration\n");
    return EXIT_CANNOT;
  }
  if (debug >= 0) debugLevel = debug;
  if (node.spooldir == nullptr) {
    fprintf(stderr, "vornexec: no spool directory\n");
    return EXIT_CANNOT;
  }
  startLog("vornexec", node.spooldir);
  setvbuf(logStream, nullptr, _IOLBF, 0);
  if (!LoadSecurity()) {
    printmsg(0, "vornexec: cannot load the permissions, see the previous message");
    finishLog();
    return EXIT_CANNOT;
  }

  std::vector<const HostEntry *> systems;
  if (!system.empty()) {
    const HostEntry *host = CHECK_REAL(system.c_str());
    if (host == nullptr || host->hostname[0] == '*') {
      printmsg(0, "vornexec: unknown system \"%s\"", system.c_str());
      finishLog();
      return EXIT_CANNOT;
    }
    systems.push_back(host);
  } else {
    for (HostEntry *host = nexthost(true); host != nullptr; host = nexthost(false))
      if (host->hostname[0] != '*') systems.push_back(host);
  }
  for (const HostEntry *host : systems) {
    if (stopRequested) break;
    serveSystem(*host);
  }
  finishLog();
  return EXIT_DONE;
}
