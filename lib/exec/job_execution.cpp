#include "exec/job_execution.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include "config/config_file.h"
#include "exec/command_policy.h"
#include "exec/command_runner.h"
#include "exec/execute_file.h"
#include "exec/execution_spool.h"
#include "exec/job_notice.h"
#include "exec/spool_job.h"
#include "exec/work_file.h"
#include "files/dir_fd.h"
#include "files/files.h"
#include "files/stale_temps.h"
#include "log/log.h"
#include "support/string_util.h"
#include "tables/expand_path.h"
#include "tables/hosts.h"
#include "tables/permissions.h"

namespace {

constexpr long recordDays = 30;          // how long a job run is remembered
constexpr int maximumInterruptions = 3;  // times a job stopped from outside runs again
constexpr size_t returnedInputLimit = 65536;
constexpr size_t nameLimit = 255;

const StringList &defaultCommands() {
  static const StringList commands = {"rmail", "rnews"};
  return commands;
}

std::string leafOf(const std::string &path) { return path.substr(path.rfind('/') + 1); }

bool exists(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// A name the command may see a file under: one plain component.
bool plainName(const std::string &name) {
  if (name.empty() || name.size() > nameLimit || name == "." || name == ".." || name[0] == '-') return false;
  for (const unsigned char c : name)
    if (c < ' ' || c == '/' || c == 0x7f) return false;
  return name.find("..") == std::string::npos;
}

// A word safe to pass as a value of the environment or a header.
std::string plainWord(const std::string &text) {
  std::string out;
  for (const unsigned char c : text)
    if (c > ' ' && c != 0x7f) out += static_cast<char>(c);
  return out.substr(0, nameLimit);
}

// The job as the pass handles it.
struct Job {
  std::string system;
  std::string id;    // X.dpeerN0002
  std::string leaf;  // the encoded name: the job's directory and record name
  std::string text;  // the execute file
  std::string digest;
  time_t arrived = 0;
  ExecuteFile request;
  std::string directory;  // run/<leaf>, once claimed

  std::string who() const { return system + "!" + (request.user.empty() ? "?" : visibleText(request.user)); }
  std::string command() const { return commandText(request); }
};

// ---- records --------------------------------------------------------------------

std::string recordPath(const Job &job) { return executionPart(job.system, "done") + "/" + job.leaf; }

void writeRecord(const Job &job, const std::string &result) {
  const std::string done = executionPart(job.system, "done");
  if (!exists(done)) makeDirectory(done.c_str());
  char head[128];
  snprintf(head, sizeof head, "%s %lld ", job.digest.c_str(), static_cast<long long>(time(nullptr)));
  const std::string text = head + job.id + " " + result + "\n" + job.command() + "\n";
  if (!writeFileAtomically(recordPath(job), text))
    printmsg(0, "vornexec: cannot record job %s of %s: %s", job.id.c_str(), job.system.c_str(),
             strerror(errno));
}

// The digest of the job recorded as run under that name; empty when none.
std::string recordedDigest(const Job &job) {
  std::string text;
  if (!readSmallFile(recordPath(job), 8192, text)) return {};
  return text.substr(0, text.find(' '));
}

// Forgets jobs run more than recordDays ago, at most once a day.
void pruneRecords(const std::string &system) {
  const std::string done = executionPart(system, "done");
  const std::string stamp = executionDirectory(system) + "/pruned";
  struct stat info;
  const time_t now = time(nullptr);
  if (stat(stamp.c_str(), &info) == 0 && now - info.st_mtime < 86400) return;
  writeFileAtomically(stamp, "");
  DIR *dir = opendir(done.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> old;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        now - st.st_mtime > recordDays * 86400)
      old.emplace_back(entry->d_name);
  }
  closedir(dir);
  for (const std::string &leaf : old) unlink((done + "/" + leaf).c_str());
}

// ---- notices --------------------------------------------------------------------

void notify(const Job &job, bool success, const std::string &result, const std::string &errors,
            const std::string &returnedInput = {}) {
  // N alone asks for no notice at all; with Z (as "-n -z" writes it) a
  // failure is still reported. Success is reported only when n asks.
  if (success ? !job.request.noticeOnSuccess : (job.request.noNotice && !job.request.noticeOnFailure)) return;
  JobNotice notice;
  notice.to = noticeAddress(job.request, job.system);
  if (notice.to.empty()) {
    printmsg(1, "vornexec: no address for a notice about %s of %s", job.id.c_str(), job.system.c_str());
    return;
  }
  notice.subject = success ? "Execution succeeded" : "Execution failed";
  notice.body = noticeBody(job.request, job.system, job.id, result, errors);
  if (!returnedInput.empty()) notice.body += "\nThe job's standard input follows.\n\n" + returnedInput;
  std::string problem;
  if (sendNotice(notice, problem))
    printmsg(2, "vornexec: notice about %s sent to %s", job.id.c_str(), visibleText(notice.to).c_str());
  else
    printmsg(0, "vornexec: cannot send the notice about %s of %s to %s: %s", job.id.c_str(),
             job.system.c_str(), visibleText(notice.to).c_str(), problem.c_str());
}

// ---- setting aside ------------------------------------------------------------

// Moves a job's directory (or, not yet claimed, its execute file) to
// failed/, with the reason beside it.
void setAside(Job &job, const std::string &reason, const std::string &queuedPath = {}) {
  const std::string failed = executionPart(job.system, "failed");
  if (!exists(failed)) makeDirectory(failed.c_str());
  std::string target;
  for (int n = 0; n < 1000; ++n) {
    target = failed + "/" + job.leaf + "." + std::to_string(static_cast<long long>(time(nullptr))) +
             (n == 0 ? "" : "-" + std::to_string(n));
    if (!exists(target)) break;
  }
  bool moved = false;
  if (!job.directory.empty()) {
    moved = rename(job.directory.c_str(), target.c_str()) == 0;
    if (moved) job.directory = target;
  } else if (mkdir(target.c_str(), 0700) == 0) {
    writeFileAtomically(target + "/id",
                        job.id + " " + std::to_string(static_cast<long long>(job.arrived)) + "\n");
    moved = rename(queuedPath.c_str(), (target + "/job").c_str()) == 0;
    if (!moved) rmdir(target.c_str());
  }
  if (!moved) {
    printmsg(0, "vornexec: cannot set job %s of %s aside (%s); removed", job.id.c_str(), job.system.c_str(),
             strerror(errno));
    if (!job.directory.empty()) removeTree(job.directory);
    if (!queuedPath.empty()) unlink(queuedPath.c_str());
    return;
  }
  writeFileAtomically(target + "/reason", reason + "\n");
}

// ---- claiming -----------------------------------------------------------------

// The received data files a job needs: its F files and its input, once
// each.
std::vector<std::string> neededFiles(const ExecuteFile &request) {
  std::vector<std::string> names;
  for (const ExecuteFile::Required &f : request.required)
    if (std::find(names.begin(), names.end(), f.file) == names.end()) names.push_back(f.file);
  if (!request.input.empty() && std::find(names.begin(), names.end(), request.input) == names.end())
    names.push_back(request.input);
  return names;
}

// Takes the job out of the queue: its execute file moves into a new
// directory of its own under run/. False when the name is taken there (a
// job of that name is still being handled) or the move failed.
bool claim(Job &job, const std::string &queuedPath) {
  const std::string run = executionPart(job.system, "run");
  if (!exists(run)) makeDirectory(run.c_str());
  const std::string directory = run + "/" + job.leaf;
  if (mkdir(directory.c_str(), 0700) != 0) {
    if (errno != EEXIST) printmsg(0, "vornexec: cannot make %s: %s", directory.c_str(), strerror(errno));
    return false;
  }
  if (!writeFileAtomically(directory + "/id",
                           job.id + " " + std::to_string(static_cast<long long>(job.arrived)) + "\n") ||
      rename(queuedPath.c_str(), (directory + "/job").c_str()) != 0) {
    printmsg(0, "vornexec: cannot take %s of %s: %s", job.id.c_str(), job.system.c_str(), strerror(errno));
    removeTree(directory);
    return false;
  }
  job.directory = directory;
  return true;
}

// Moves the job's data files into its directory (files/); those moved
// before stay. The names of files not found are returned.
std::vector<std::string> gather(const Job &job) {
  std::vector<std::string> missing;
  const std::string files = job.directory + "/files";
  if (!exists(files)) mkdir(files.c_str(), 0700);
  for (const std::string &name : neededFiles(job.request)) {
    const std::string source = receivedDataPath(job.system, name);
    const std::string target = files + "/" + leafOf(source);
    if (exists(target)) continue;
    if (source.empty() || rename(source.c_str(), target.c_str()) != 0) missing.push_back(name);
  }
  return missing;
}

std::string gatheredPath(const Job &job, const std::string &name) {
  return job.directory + "/files/" + leafOf(receivedDataPath(job.system, name));
}

// ---- checks -------------------------------------------------------------------

struct Verdict {
  bool refused = false;
  std::string reason;  // for the log and the notice
  std::string program;
};

const SecurityEntry *entryOf(const HostEntry &host) { return GetSecurity(const_cast<HostEntry *>(&host)); }

// The local file an O line names, expanded against the system's public
// directory; empty when it cannot be.
std::string localOutputName(const HostEntry &host, const std::string &name) {
  const SecurityEntry *entry = entryOf(host);
  const char *pub = entry != nullptr && entry->pubdir != nullptr
                        ? entry->pubdir
                        : (node.pubdir != nullptr ? node.pubdir : "/");
  std::string expanded = name;
  if (!expand_path(expanded, pub, pub, nullptr)) return {};
  expanded = Normalize(expanded.c_str());
  return expanded;
}

bool outputToSystem(const Job &job) {
  return !job.request.outputSystem.empty() && !equalNoCase(job.request.outputSystem, node.nodename);
}

Verdict check(const HostEntry &host, const Job &job, const std::set<std::string> &outgoing,
              const ExecutionLimits &limits) {
  Verdict verdict;
  const ExecuteFile &request = job.request;
  const auto refuse = [&verdict](std::string reason) {
    verdict.refused = true;
    verdict.reason = std::move(reason);
    return verdict;
  };
  if (!request.system.empty() && !equalNoCase(request.system, host.hostname))
    return refuse("the job claims to come from " + visibleText(request.system) + ", but " + host.hostname +
                  " sent it");
  if (request.required.size() > limits.fileLimit)
    return refuse("the job names " + std::to_string(request.required.size()) + " files, more than " +
                  std::to_string(limits.fileLimit));
  for (const ExecuteFile::Required &f : request.required) {
    const std::string path = receivedDataPath(job.system, f.file);
    if (path.empty())
      return refuse("the file " + visibleText(f.file) + " is no data file received from " + job.system);
    if (outgoing.count(path) != 0)
      return refuse("the file " + visibleText(f.file) + " is queued work of this node");
    if (!f.name.empty() && !plainName(f.name))
      return refuse("the file name " + visibleText(f.name) + " is refused");
  }
  if (!request.input.empty()) {
    const std::string path = receivedDataPath(job.system, request.input);
    if (path.empty())
      return refuse("the input " + visibleText(request.input) + " is no data file received from " +
                    job.system);
    if (outgoing.count(path) != 0)
      return refuse("the input " + visibleText(request.input) + " is queued work of this node");
  }
  if (!request.output.empty()) {
    if (outputToSystem(job)) {
      if (!equalNoCase(request.outputSystem, host.hostname))
        return refuse("output to " + visibleText(request.outputSystem) + " (only " + host.hostname +
                      ", which sent the job, gets output back)");
      if (request.output.empty() || request.output.size() > 1024) return refuse("the output name is refused");
    } else {
      const SecurityEntry *entry = entryOf(host);
      const std::string target = localOutputName(host, request.output);
      if (entry == nullptr || target.empty() || !ValidateFile(entry, target.c_str(), true))
        return refuse("writing the output to " + visibleText(request.output) + " is not permitted");
    }
  }
  const SecurityEntry *entry = entryOf(host);
  const StringList &allowed =
      entry != nullptr && !entry->commands.empty() ? entry->commands : defaultCommands();
  const CommandResolution resolution = resolveCommand(request.command.front(), allowed, commandSearchPath());
  if (resolution.verdict != CommandVerdict::allowed)
    return refuse("you are not permitted to execute " + visibleText(request.command.front()) +
                  " on this system (" + verdictText(resolution.verdict) + ")");
  verdict.program = resolution.program;
  return verdict;
}

// ---- running -------------------------------------------------------------------

// How a command ended, as the runner wrote it to "state".
struct RunState {
  enum class Kind { none, started, ended } kind = Kind::none;
  CommandOutcome outcome;
  bool interrupted = false;
};

RunState readState(const std::string &directory) {
  RunState state;
  std::string text;
  if (!readSmallFile(directory + "/state", 4096, text)) return state;
  char word[32] = {}, end[32] = {};
  int code = 0;
  double seconds = 0;
  unsigned long long output = 0;
  int outputError = 0;
  const int got =
      sscanf(text.c_str(), "%31s %31s %d %lf %llu %d", word, end, &code, &seconds, &output, &outputError);
  if (got >= 1 && strcmp(word, "started") == 0) {
    state.kind = RunState::Kind::started;
    return state;
  }
  if (got < 3 || strcmp(word, "ended") != 0) return state;
  state.kind = RunState::Kind::ended;
  const std::string kind = end;
  state.outcome.code = code;
  state.outcome.seconds = seconds;
  state.outcome.outputBytes = output;
  state.outcome.outputError = outputError;
  if (kind == "exited")
    state.outcome.end = CommandEnd::exited;
  else if (kind == "signalled")
    state.outcome.end = CommandEnd::signalled;
  else if (kind == "timeout")
    state.outcome.end = CommandEnd::timedOut;
  else if (kind == "output")
    state.outcome.end = CommandEnd::outputLimit;
  else if (kind == "interrupted") {
    state.interrupted = true;
    state.outcome.end = CommandEnd::signalled;
  } else
    state.outcome.end = CommandEnd::notStarted;
  readSmallFile(directory + "/errors", 1 << 20, state.outcome.errors);
  return state;
}

const char *endWord(CommandEnd end) {
  switch (end) {
    case CommandEnd::exited:
      return "exited";
    case CommandEnd::signalled:
      return "signalled";
    case CommandEnd::timedOut:
      return "timeout";
    case CommandEnd::outputLimit:
      return "output";
    case CommandEnd::notStarted:
      return "notstarted";
  }
  return "notstarted";
}

std::atomic<bool> runnerStopped{false};

void runnerSignal(int) { runnerStopped = true; }

// The runner: a process of its own that runs the command and writes how it
// ended, whatever happens to the vornexec that started it. It holds the
// job's lock (and so does the command) until it ends.
[[noreturn]] void runnerMain(const CommandSpec &spec, const CommandLimits &limits,
                             const std::string &directory) {
  setsid();
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = runnerSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // No mark that the command started: a job whose runner left no end runs
  // again whether or not its command had started.
  const CommandOutcome outcome = runCommand(spec, limits);
  // A command stopped from outside (the service stopped: its signal
  // reaches the command and the runner in no set order) was interrupted,
  // not failed: it runs again, a few times at most.
  const bool stopSignal =
      outcome.code == SIGTERM || outcome.code == SIGKILL || outcome.code == SIGINT || outcome.code == SIGHUP;
  const bool interrupted = outcome.end == CommandEnd::signalled && (runnerStopped || stopSignal);
  if (!outcome.errors.empty()) writeFileAtomically(directory + "/errors", outcome.errors);
  char ended[160];
  snprintf(ended, sizeof ended, "ended %s %d %.3f %llu %d\n",
           interrupted ? "interrupted" : endWord(outcome.end), outcome.code, outcome.seconds,
           static_cast<unsigned long long>(outcome.outputBytes), outcome.outputError);
  writeFileAtomically(directory + "/state", ended);
  _exit(0);
}

// Links the job's files into its work directory under the names the
// command knows them by.
bool prepareWork(const Job &job, std::string &problem) {
  const std::string work = job.directory + "/work";
  removeTree(work);
  if (mkdir(work.c_str(), 0700) != 0) {
    problem = "cannot make the work directory: " + std::string(strerror(errno));
    return false;
  }
  for (const ExecuteFile::Required &f : job.request.required) {
    const std::string name = f.name.empty() ? f.file : f.name;
    if (!plainName(name)) continue;  // an unnamed file with an odd spool name is only required
    const std::string target = work + "/" + name;
    if (exists(target)) continue;
    if (link(gatheredPath(job, f.file).c_str(), target.c_str()) != 0) {
      problem = "cannot link " + visibleText(f.file) + " as " + visibleText(name) + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

// Starts the runner and waits for it; false when it could not start (the
// job stays claimed and runs at the next pass).
bool runJob(const Job &job, const std::string &program, const ExecutionLimits &limits, bool &busy) {
  busy = false;
  const std::string lockPath = job.directory + "/lock";
  const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) {
    printmsg(0, "vornexec: cannot open %s: %s", lockPath.c_str(), strerror(errno));
    return false;
  }
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    busy = true;
    close(lock);
    return false;
  }
  std::string problem;
  if (!prepareWork(job, problem)) {
    printmsg(0, "vornexec: %s of %s: %s", job.id.c_str(), job.system.c_str(), problem.c_str());
    close(lock);
    return false;
  }
  int input = -1;
  if (!job.request.input.empty()) {
    input = open(gatheredPath(job, job.request.input).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (input < 0) {
      printmsg(0, "vornexec: cannot open the input of %s of %s: %s", job.id.c_str(), job.system.c_str(),
               strerror(errno));
      close(lock);
      return false;
    }
  }
  int output = -1;
  if (!job.request.output.empty()) {
    output = open((job.directory + "/output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                  0600);
    if (output < 0) {
      printmsg(0, "vornexec: cannot keep the output of %s: %s", job.id.c_str(), strerror(errno));
      if (input >= 0) close(input);
      close(lock);
      return false;
    }
  }
  CommandSpec spec;
  spec.program = program;
  spec.arguments = job.request.command;
  spec.directory = job.directory + "/work";
  spec.environment = {"PATH=" + commandSearchPath(), "UU_MACHINE=" + job.system,
                      "UU_USER=" + plainWord(job.request.user), "HOME=" + spec.directory, "LANG=C"};
  spec.inputFd = input;
  spec.outputFd = output;
  spec.keepFd = lock;
  CommandLimits commandLimits;
  commandLimits.seconds = limits.commandSeconds;
  commandLimits.outputBytes = limits.outputBytes;

  if (job.request.shellRequested)
    printmsg(2, "vornexec: %s asks for a shell; %s runs directly", job.id.c_str(), job.command().c_str());
  printmsg(2, "vornexec: running %s for %s (%s)", job.command().c_str(), job.who().c_str(), program.c_str());
  fflush(nullptr);
  const pid_t runner = fork();
  if (runner == 0) runnerMain(spec, commandLimits, job.directory);
  const int error = errno;
  if (input >= 0) close(input);
  if (output >= 0) close(output);
  close(lock);
  if (runner < 0) {
    printmsg(0, "vornexec: cannot start a runner for %s: %s", job.id.c_str(), strerror(error));
    return false;
  }
  int status = 0;
  while (waitpid(runner, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

// ---- finishing ------------------------------------------------------------------

// Delivers the command's output where the O line says: a file here under
// the system's WRITE rules, or queued back to the system that sent the job.
bool deliverOutput(const HostEntry &host, const Job &job, std::string &problem) {
  const std::string captured = job.directory + "/output";
  if (outputToSystem(job)) {
    const int fd = open(captured.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      problem = std::string("cannot read the output: ") + strerror(errno);
      return false;
    }
    SpoolJob back(host.hostname, node.firstGrade);
    const std::string data = back.addData(fd, node.nodename != nullptr ? node.nodename : "");
    close(fd);
    if (data.empty()) {
      problem = "cannot queue the output: " + back.message();
      return false;
    }
    const std::string user = plainWord(job.request.user).empty() ? "uucp" : plainWord(job.request.user);
    back.addRequest("S " + data + " " + job.request.output + " " + user + " -C " + data + " 0644");
    std::string id;
    if (!back.commit(id)) {
      problem = "cannot queue the output: " + back.message();
      return false;
    }
    printmsg(1, "vornexec: output of %s queued for %s!%s as %s", job.id.c_str(), host.hostname,
             visibleText(job.request.output).c_str(), id.c_str());
    return true;
  }
  const std::string target = localOutputName(host, job.request.output);
  const SecurityEntry *entry = entryOf(host);
  PermittedDirectory directory;
  if (entry == nullptr || target.empty() ||
      openPermitted(entry, target.c_str(), true, MissingDirectories::Fail, directory) !=
          FileAccess::Granted) {
    problem = "writing the output to " + visibleText(job.request.output) + " is not permitted";
    return false;
  }
  std::string leaf;
  const int out = createHeldTempFileAt(directory.fd.get(), 0644, leaf);
  const int in = open(captured.c_str(), O_RDONLY | O_CLOEXEC);
  bool good = out >= 0 && in >= 0;
  char buffer[65536];
  while (good) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      good = n == 0;
      break;
    }
    good = writeAll(out, buffer, static_cast<size_t>(n));
  }
  good = good && fsync(out) == 0 &&
         renameat(directory.fd.get(), leaf.c_str(), directory.fd.get(), directory.leaf.c_str()) == 0;
  if (!good) {
    problem = "cannot write the output to " + visibleText(target) + ": " + strerror(errno);
    if (out >= 0) unlinkat(directory.fd.get(), leaf.c_str(), 0);
  }
  if (out >= 0) close(out);
  if (in >= 0) close(in);
  if (good) printmsg(1, "vornexec: output of %s written to %s", job.id.c_str(), visibleText(target).c_str());
  return good;
}

std::string returnedInput(const Job &job) {
  if (!job.request.returnInput || job.request.input.empty()) return {};
  std::string text;
  const std::string path = gatheredPath(job, job.request.input);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  text.resize(returnedInputLimit);
  ssize_t n;
  while ((n = read(fd, text.data(), text.size())) < 0 && errno == EINTR) {
  }
  close(fd);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

// Ends a job whose runner wrote its end.
void finish(const HostEntry &host, Job &job, const RunState &state, PassReport &report) {
  const CommandOutcome &outcome = state.outcome;
  std::string result = outcomeText(outcome);
  char timing[48];
  snprintf(timing, sizeof timing, " (%.2f s)", outcome.seconds);
  if (outcome.succeeded()) {
    std::string problem;
    if (outcome.outputError != 0)
      problem = std::string("its output could not be kept: ") + strerror(outcome.outputError);
    if (!problem.empty() || (!job.request.output.empty() && !deliverOutput(host, job, problem))) {
      printmsg(0, "vornexec: %s %s for %s: exit status 0, but %s", job.id.c_str(), job.command().c_str(),
               job.who().c_str(), problem.c_str());
      writeRecord(job, "failed output: " + problem);
      notify(job, false, "The command succeeded, but " + problem + ".", outcome.errors);
      setAside(job, "output: " + problem);
      ++report.failed;
      return;
    }
    printmsg(1, "vornexec: %s %s for %s: %s%s", job.id.c_str(), job.command().c_str(), job.who().c_str(),
             result.c_str(), timing);
    writeRecord(job, "ok");
    notify(job, true, "It succeeded (" + result + ").", outcome.errors);
    removeTree(job.directory);
    ++report.ran;
    return;
  }
  printmsg(0, "vornexec: %s %s for %s failed: %s%s", job.id.c_str(), job.command().c_str(), job.who().c_str(),
           result.c_str(), timing);
  writeRecord(job, "failed " + result);
  notify(job, false, "It failed: " + result + ".", outcome.errors, returnedInput(job));
  setAside(job, result);
  ++report.failed;
}

// Takes what a job that will not run has of its files into its directory,
// so that they are set aside with it: the received data files it names
// that are here, never a file of this node's queued work.
void gatherPresent(const Job &job, const std::set<std::string> &outgoing) {
  if (job.directory.empty()) return;
  const std::string files = job.directory + "/files";
  if (!exists(files)) mkdir(files.c_str(), 0700);
  for (const std::string &name : neededFiles(job.request)) {
    const std::string source = receivedDataPath(job.system, name);
    if (source.empty() || outgoing.count(source) != 0) continue;
    const std::string target = files + "/" + leafOf(source);
    if (!exists(target)) rename(source.c_str(), target.c_str());
  }
}

// Ends a job that does not run (refused, given up): claimed (so that it is
// never taken again) with what it has of its files, recorded, set aside,
// and the requester told (with the input when the job asks for it back).
void abandon(Job &job, const std::string &queuedPath, const std::set<std::string> &outgoing,
             const std::string &record, const std::string &told, const std::string &reason,
             PassReport &report) {
  writeRecord(job, record);
  const bool claimed = !job.directory.empty() || claim(job, queuedPath);
  if (claimed) gatherPresent(job, outgoing);
  notify(job, false, told, {}, claimed ? returnedInput(job) : std::string());
  setAside(job, reason, claimed ? std::string() : queuedPath);
  ++report.failed;
}

// Refuses a job before its command runs.
void refuse(Job &job, const std::string &queuedPath, const std::set<std::string> &outgoing,
            const std::string &reason, PassReport &report) {
  printmsg(0, "vornexec: %s %s for %s refused: %s", job.id.c_str(), visibleText(job.command()).c_str(),
           job.who().c_str(), reason.c_str());
  abandon(job, queuedPath, outgoing, "refused " + reason,
          "Your execution request failed because " + reason + ".", "refused: " + reason, report);
}

// Whether an interrupted job runs again: up to maximumInterruptions times;
// then it is finished as failed (a command that something kills every
// time, not a stop of the service).
bool runsAgain(const Job &job) {
  std::string text;
  readSmallFile(job.directory + "/interruptions", 64, text);
  const int count = atoi(text.c_str()) + 1;
  writeFileAtomically(job.directory + "/interruptions", std::to_string(count) + "\n");
  unlink((job.directory + "/state").c_str());
  if (count > maximumInterruptions) {
    printmsg(0, "vornexec: %s %s for %s interrupted %d times: failed", job.id.c_str(), job.command().c_str(),
             job.who().c_str(), count);
    return false;
  }
  printmsg(1, "vornexec: %s %s for %s interrupted; it runs again", job.id.c_str(), job.command().c_str(),
           job.who().c_str());
  return true;
}

// Runs a claimed job (its files gathered) and finishes it.
void execute(const HostEntry &host, Job &job, const std::set<std::string> &outgoing,
             const ExecutionLimits &limits, PassReport &report) {
  const Verdict verdict = check(host, job, outgoing, limits);
  if (verdict.refused) {
    refuse(job, {}, outgoing, verdict.reason, report);
    return;
  }
  const std::vector<std::string> missing = gather(job);
  if (!missing.empty()) {
    // Gone since the job was looked at (cancelled): nothing to run it with.
    printmsg(0, "vornexec: %s of %s: the file %s is gone", job.id.c_str(), job.system.c_str(),
             visibleText(missing.front()).c_str());
    writeRecord(job, "failed files gone");
    notify(job, false, "It failed: the file " + visibleText(missing.front()) + " is gone.", {});
    setAside(job, "files gone: " + missing.front());
    ++report.failed;
    return;
  }
  bool busy = false;
  if (!runJob(job, verdict.program, limits, busy)) {
    if (busy) ++report.running;
    return;
  }
  const RunState state = readState(job.directory);
  if (state.kind != RunState::Kind::ended) {
    printmsg(0, "vornexec: the runner of %s of %s left no end; it runs again", job.id.c_str(),
             job.system.c_str());
    return;
  }
  if (state.interrupted && runsAgain(job)) return;
  finish(host, job, state, report);
}

// Loads a claimed job's description back from its directory.
bool loadClaimed(const std::string &system, const std::string &directory, Job &job) {
  job = Job{};
  job.system = system;
  job.directory = directory;
  job.leaf = leafOf(directory);
  std::string idText;
  readSmallFile(directory + "/id", 4096, idText);
  char id[256] = {};
  long long arrived = 0;
  sscanf(idText.c_str(), "%255s %lld", id, &arrived);
  job.id = id[0] != '\0' ? id : job.leaf;
  job.arrived = static_cast<time_t>(arrived);
  std::string problem;
  if (!readSmallFile(directory + "/job", EXECUTE_FILE_LIMIT, job.text) ||
      !parseExecuteFile(job.text, job.request, problem))
    return false;
  job.digest = executeDigest(job.text);
  return true;
}

// Jobs a vornexec took before: running still, ended while nobody waited,
// or interrupted.
void recover(const HostEntry &host, const std::set<std::string> &outgoing, const ExecutionLimits &limits,
             PassReport &report, const std::atomic<bool> &stop) {
  const std::string run = executionPart(host.hostname, "run");
  DIR *dir = opendir(run.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> leaves;
  while (const dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.') leaves.emplace_back(entry->d_name);
  closedir(dir);
  std::sort(leaves.begin(), leaves.end());
  for (const std::string &leaf : leaves) {
    if (stop) return;
    Job job;
    const std::string directory = run + "/" + leaf;
    if (!loadClaimed(host.hostname, directory, job)) {
      printmsg(0, "vornexec: the job in %s cannot be read; set aside", directory.c_str());
      job.system = host.hostname;
      job.leaf = leaf;
      job.directory = directory;
      setAside(job, "cannot be read");
      ++report.setAside;
      continue;
    }
    const int lock = open((directory + "/lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (lock >= 0) {
      const bool held = flock(lock, LOCK_EX | LOCK_NB) != 0;
      close(lock);
      if (held) {
        printmsg(2, "vornexec: %s of %s is still running", job.id.c_str(), job.system.c_str());
        ++report.running;
        continue;
      }
    }
    const RunState state = readState(directory);
    if (state.kind == RunState::Kind::ended && !state.interrupted) {
      printmsg(1, "vornexec: %s of %s ended while no vornexec waited for it", job.id.c_str(),
               job.system.c_str());
      finish(host, job, state, report);
      continue;
    }
    if (state.interrupted && !runsAgain(job)) {
      finish(host, job, state, report);
      continue;
    }
    if (state.kind == RunState::Kind::started)
      printmsg(1, "vornexec: %s %s for %s was interrupted; it runs again", job.id.c_str(),
               job.command().c_str(), job.who().c_str());
    unlink((directory + "/state").c_str());
    execute(host, job, outgoing, limits, report);
  }
}

// ---- waiting and orphans ---------------------------------------------------------

std::string waitingMarker(const Job &job) { return executionPart(job.system, "waiting") + "/" + job.leaf; }

void noteWaiting(const Job &job, const std::vector<std::string> &missing) {
  const std::string marker = waitingMarker(job);
  if (exists(marker)) return;
  const std::string waiting = executionPart(job.system, "waiting");
  if (!exists(waiting)) makeDirectory(waiting.c_str());
  std::string list;
  for (const std::string &name : missing) list += (list.empty() ? "" : " ") + visibleText(name);
  printmsg(1, "vornexec: %s %s for %s waits for %s", job.id.c_str(), job.command().c_str(), job.who().c_str(),
           list.c_str());
  writeFileAtomically(marker, list + "\n");
}

// Data files in the system's queue that no job names and no queued work
// sends, older than the wait: what a sender never followed with its job.
int removeOrphans(const std::string &system, const std::set<std::string> &wanted,
                  const std::set<std::string> &outgoing, long waitSeconds) {
  const std::string directory = std::string(node.spooldir) + "/" + system.substr(0, 8) + "/D";
  DIR *dir = opendir(directory.c_str());
  if (dir == nullptr) return 0;
  const time_t now = time(nullptr);
  std::vector<std::string> old;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = directory + "/" + entry->d_name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (wanted.count(path) != 0 || outgoing.count(path) != 0) continue;
    if (now - info.st_mtime <= waitSeconds) continue;
    old.push_back(path);
  }
  closedir(dir);
  for (const std::string &path : old) {
    if (unlink(path.c_str()) == 0)
      printmsg(1, "vornexec: removed %s from %s: no job named it within the wait", path.c_str(),
               system.c_str());
  }
  return static_cast<int>(old.size());
}

}  // namespace

ExecutionLimits configuredLimits() {
  ExecutionLimits limits;
  limits.waitSeconds = static_cast<long>(std::max<int>(1, node.executeWait)) * 86400L;
  limits.commandSeconds = std::max<int32_t>(1, node.executeTimeout);
  limits.outputBytes = static_cast<uint64_t>(std::max<int32_t>(1, node.maxFileSize)) << 20;
  return limits;
}

PassReport runSystemJobs(const HostEntry &host, const ExecutionLimits &limits,
                         const std::atomic<bool> &stop) {
  PassReport report;
  const std::string system = host.hostname;
  const std::set<std::string> outgoing = queuedDataFiles(system);
  recover(host, outgoing, limits, report, stop);

  std::vector<std::string> strays;
  std::set<std::string> wanted;
  std::set<std::string> markers;
  for (const QueuedExecution &queued : queuedExecutions(system, strays)) {
    if (stop) break;
    Job job;
    job.system = system;
    job.id = queued.id;
    job.leaf = queued.leaf;
    job.arrived = queued.arrived;
    if (!readSmallFile(queued.path, EXECUTE_FILE_LIMIT, job.text)) {
      const int error = errno;
      if (error == ENOENT) continue;  // taken meanwhile
      const std::string reason = error == EFBIG
                                     ? "larger than " + std::to_string(EXECUTE_FILE_LIMIT) + " bytes"
                                     : std::string("cannot be read: ") + strerror(error);
      printmsg(0, "vornexec: %s of %s %s; set aside", job.id.c_str(), system.c_str(), reason.c_str());
      setAside(job, reason, queued.path);
      ++report.setAside;
      continue;
    }
    job.digest = executeDigest(job.text);
    std::string problem;
    if (!parseExecuteFile(job.text, job.request, problem)) {
      printmsg(0, "vornexec: %s of %s is no job (%s); set aside", job.id.c_str(), system.c_str(),
               problem.c_str());
      setAside(job, "no job: " + problem, queued.path);
      ++report.setAside;
      continue;
    }
    if (recordedDigest(job) == job.digest) {
      printmsg(1, "vornexec: %s %s for %s arrived again after it ran; not run again", job.id.c_str(),
               job.command().c_str(), job.who().c_str());
      for (const std::string &name : neededFiles(job.request)) {
        const std::string path = receivedDataPath(system, name);
        if (!path.empty() && outgoing.count(path) == 0) unlink(path.c_str());
      }
      unlink(queued.path.c_str());
      ++report.duplicates;
      continue;
    }
    const Verdict verdict = check(host, job, outgoing, limits);
    if (verdict.refused) {
      refuse(job, queued.path, outgoing, verdict.reason, report);
      continue;
    }
    std::vector<std::string> missing;
    for (const std::string &name : neededFiles(job.request)) {
      const std::string path = receivedDataPath(system, name);
      wanted.insert(path);
      if (!exists(path)) missing.push_back(name);
    }
    if (!missing.empty()) {
      if (time(nullptr) - job.arrived > limits.waitSeconds) {
        std::string list;
        for (const std::string &name : missing) list += (list.empty() ? "" : " ") + visibleText(name);
        const std::string reason = "its files never arrived (" + list + ")";
        printmsg(0, "vornexec: %s %s for %s given up: %s", job.id.c_str(), job.command().c_str(),
                 job.who().c_str(), reason.c_str());
        unlink(waitingMarker(job).c_str());
        abandon(job, queued.path, outgoing, "given up", "It was given up: " + reason + ".",
                "given up: " + reason, report);
        continue;
      }
      noteWaiting(job, missing);
      markers.insert(job.leaf);
      ++report.waiting;
      continue;
    }
    if (!claim(job, queued.path)) continue;
    unlink(waitingMarker(job).c_str());
    writeRecord(job, "started");
    execute(host, job, outgoing, limits, report);
  }

  // Markers of jobs no longer waiting go.
  const std::string waiting = executionPart(system, "waiting");
  if (DIR *dir = opendir(waiting.c_str())) {
    std::vector<std::string> stale;
    while (const dirent *entry = readdir(dir))
      if (entry->d_name[0] != '.' && markers.count(entry->d_name) == 0) stale.emplace_back(entry->d_name);
    closedir(dir);
    for (const std::string &leaf : stale) unlink((waiting + "/" + leaf).c_str());
  }
  if (!stop) report.orphans = removeOrphans(system, wanted, outgoing, limits.waitSeconds);
  pruneRecords(system);
  return report;
}
