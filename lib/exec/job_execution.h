// Running the jobs a neighbour sent: one pass over a system's received
// execute files (lib/exec/execution_spool.h has where they live).
//
// A job runs once. It is taken out of the queue before its command runs
// (its execute file renamed into a directory of its own, its data files
// after it), a record of it is written and synced, and the command is run
// by a runner process of its own that writes how it ended: the runner
// lives on when vornexec is killed, so the next vornexec finds the end and
// finishes the job instead of running it again. A job whose command was
// interrupted with it (a stop of the whole service, a crash) runs again; a
// job that arrives again after it ran (same spool name, same content) is
// not run again.
//
// The caller holds the system's lock (one pass per system at a time).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct HostEntry;

struct ExecutionLimits {
  long waitSeconds = 7L * 86400;      // how long a job waits for its files
  int commandSeconds = 3600;          // how long a command may run
  uint64_t outputBytes = 1ULL << 30;  // how much output a command may write
  size_t fileLimit = 100;             // F lines a job may have
};

// The limits from the configuration ("executewait", "executetimeout",
// "maxfilesize").
ExecutionLimits configuredLimits();

struct PassReport {
  int ran = 0;         // commands that succeeded
  int failed = 0;      // commands that failed, and jobs refused or given up
  int waiting = 0;     // jobs still waiting for files
  int duplicates = 0;  // jobs that had run already
  int running = 0;     // jobs another vornexec's runner still runs
  int setAside = 0;    // execute files that could not be read as jobs
  int orphans = 0;     // data files no job wanted, removed after the wait
};

// One pass over the system's jobs. stop, when set (a termination
// request), ends the pass before the next job.
PassReport runSystemJobs(const HostEntry &host, const ExecutionLimits &limits, const std::atomic<bool> &stop);
