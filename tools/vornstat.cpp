// vornstat -- the node's queue, the systems' status and the logs; cancels
// jobs, removes stale temporary files and checks the configuration.
//
//   vornstat [queue] [-s system] [-u user] [--json]
//   vornstat summary
//   vornstat cancel JOB...
//   vornstat executions [-s system] [-a]
//   vornstat status [--json] [system...]
//   vornstat systems [-l]
//   vornstat log [-f] [-n lines] [-l logname] [system]
//   vornstat xferlog [-f] [-n lines] [system]
//   vornstat clean [-n] [-a minutes]
//   vornstat check [-q] [-w]
//   vornstat expire [-n] [-a days] [-f days] [-s system]
//   vornstat import-uucp UUCPDIR NEWDIR
//
// The configuration is read as the daemon reads it (VORNSYSRC, VORNUSRRC).
// Exit codes: 0 success, 1 failure (no such job, a configuration error), 2
// not allowed, 3 a job only partly cancelled, 4 usage error, 5 the spool, a
// queue or the host status file cannot be read by this user.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "exec/execute_file.h"
#include "exec/execution_spool.h"
#include "config_check.h"
#include "log/log.h"
#include "json_writer.h"
#include "log_view.h"
#include "spool_queue.h"
#include "queue_expiry.h"
#include "uucp_import.h"
#include "support/process_state.h"
#include "support/string_util.h"
#include "tables/call_windows.h"
#include "tables/host_status_file.h"
#include "tables/hosts.h"
#include "files/stale_temps.h"
#include "tables/received_files.h"
#include <set>

namespace {

// The values are ordered: cancelCommand keeps the highest code of its operands with std::max, so a
// partly cancelled job outranks a refused one, which outranks an unknown one. The underscore in
// EXIT_FAILURE_ keeps the name apart from the macro EXIT_FAILURE of <cstdlib>.
enum ExitCode : int {
  EXIT_OK = 0,
  EXIT_FAILURE_ = 1,
  EXIT_NOT_ALLOWED = 2,
  EXIT_PARTIAL = 3,
  EXIT_USAGE = 4,
  EXIT_CANNOT_READ = 5  // this user may not read the spool, a queue or the host status file
};

const char *const usageText =
    "Usage: vornstat [command] [options] [arguments]\n"
    "The queue, the systems' status and the logs of the node that VORNSYSRC\n"
    "(and VORNUSRRC) name; cancels jobs, cleans up, checks the configuration.\n"
    "\n"
    "Commands:\n"
    "  queue [-s system] [-u user] [--json]\n"
    "                               the queued jobs (the default command)\n"
    "  summary                      one line per system: jobs, bytes, oldest job\n"
    "  cancel JOB...                cancel jobs by the id vornq or vornx printed\n"
    "                               (C.<system><grade><seq>): the owner or root;\n"
    "                               or a job received (X.<name>): root or the\n"
    "                               spool's owner\n"
    "  executions [-s system] [-a]  the jobs neighbours sent: waiting (for which\n"
    "                               files), ready, running, failed (why); -a:\n"
    "                               also those run in the last 30 days\n"
    "  status [--json] [system...]  last call, result, counts, errors, next call\n"
    "  systems [-l]                 the known systems (-l: this node's name)\n"
    "  log [-f] [-n lines] [-l logname] [system]\n"
    "                               the daemon log (vornlink.log in the spool);\n"
    "                               with a system, the runs that name it\n"
    "  xferlog [-f] [-n lines] [system]\n"
    "                               the transfer log (syslog in the spool) with\n"
    "                               the rate of each file\n"
    "  clean [-n] [-a minutes]      remove stale temporary files vorn<hex>.tmp\n"
    "                               that no daemon holds (-n: only show them;\n"
    "                               -a: unchanged for so long, default 60)\n"
    "  check [-q] [-w]              check every file the daemon reads (-q: no\n"
    "                               summary; -w: warnings fail too)\n"
    "  expire [-n] [-a days] [-f days] [-s system]\n"
    "                               remove queued work older than expirework\n"
    "                               days (-a) and failed jobs older than\n"
    "                               expirefailed (-f), telling each requester;\n"
    "                               tell the postmaster of dead neighbours\n"
    "                               (-n: only show what would go)\n"
    "  import-uucp UUCPDIR NEWDIR   write in NEWDIR this node's configuration\n"
    "                               for a Debian uucp configuration, listing\n"
    "                               what it could not carry over\n"
    "\n"
    "Options:\n"
    "  -f          follow the log as it grows, until interrupted\n"
    "  --json, -j  (queue, status) one JSON document on standard output\n"
    "  -n lines    show only the last lines\n"
    "  -h, --help  show this text\n"
    "  -V, --version  show the version\n"
    "  -x level    debug level of the library's messages\n"
    "\n"
    "Exit codes: 0 success, 1 failure (no such job, a configuration error),\n"
    "2 not allowed, 3 a job only partly cancelled, 4 usage error, 5 the spool,\n"
    "a queue or the host status file cannot be read by this user.\n";

// Returns the exit code so that a command can end with "return usage(...)". The text goes to
// standard error here, while main prints the same text to standard output when help was asked for.
int usage(const char *problem = nullptr) {
  if (problem != nullptr) fprintf(stderr, "vornstat: %s\n", problem);
  fputs(usageText, stderr);
  return EXIT_USAGE;
}

int failure(const std::string &message) {
  fprintf(stderr, "vornstat: %s\n", message.c_str());
  return EXIT_FAILURE_;
}

// The level given with -x, -1 when there was none. main fills it in before the configuration is
// loaded, and loadConfig applies it afterwards so that it wins over a level the load may have set.
int debug = -1;

// Loads the configuration as the daemon does. Its messages (written to
// standard output) go to standard error, without the banner.
bool loadConfig() {
  // Text still buffered in stdout must leave before the descriptor is switched, or it would end up
  // in the capture file and come out on standard error.
  fflush(stdout);
  FILE *capture = tmpfile();
  // Without a temporary file or a spare descriptor saved stays -1; the configuration is then
  // loaded with standard output left as it is, and its messages are not filtered.
  const int saved = capture != nullptr ? dup(STDOUT_FILENO) : -1;
  if (saved >= 0) dup2(fileno(capture), STDOUT_FILENO);
  const bool loaded = loadConfiguration(B_VORNLINK);
  // Pushes the load's buffered messages into the capture while descriptor 1 still points there.
  // After the dup2 below they would go to the real standard output and could spoil a JSON
  // document.
  fflush(stdout);
  if (saved >= 0) {
    dup2(saved, STDOUT_FILENO);
    close(saved);
    rewind(capture);
    char line[4096];
    const std::string banner = std::string(productName) + " " + versionText + ":";
    while (fgets(line, sizeof line, capture) != nullptr) {
      if (strncmp(line, banner.c_str(), banner.size()) == 0) continue;
      fputs(line, stderr);
    }
  }
  if (capture != nullptr) fclose(capture);
  // Set again although main has set it, so that messages after the load go to standard error
  // whatever the load did with the stream.
  logStream = stderr;
  if (debug >= 0) debugLevel = debug;
  if (!loaded) fprintf(stderr, "vornstat: cannot load the configuration\n");
  return loaded;
}

// The name for the real user id, or the number as text when the account has no passwd entry.
// cancelCommand passes it to cancelJob as the user who asks.
std::string realUser() {
  if (const struct passwd *pw = getpwuid(getuid())) return pw->pw_name;
  return std::to_string(getuid());
}

void reportStrays(const std::vector<std::string> &strays) {
  for (const std::string &path : strays)
    fprintf(stderr, "vornstat: %s is not a work file of this node (skipped)\n", path.c_str());
}

// Who may read a file: "a member of group G or G's owner U", from the
// file itself or, when it cannot be examined, its directory, else the
// spool's.
std::string whoMayRead(const std::string &path) {
  struct stat info;
  std::string where = path;
  bool known = stat(where.c_str(), &info) == 0;
  // Cuts one component at a time: for "/a/b/c" it tries "/a/b", then "/a". The loop ends at the
  // first path stat can examine, or when no slash is left; the root directory itself is not tried,
  // because its path becomes empty.
  while (!known && where.find('/') != std::string::npos) {
    where.erase(where.rfind('/'));
    known = !where.empty() && stat(where.c_str(), &info) == 0;
  }
  if (!known && node.spooldir != nullptr) known = stat(node.spooldir, &info) == 0;
  if (!known) return "run as the spool's owner or a member of its group";
  // An id without a group or passwd entry is shown as its number, so the advice still names
  // something the user can look up.
  const struct group *gr = getgrgid(info.st_gid);
  const std::string group = gr != nullptr ? gr->gr_name : std::to_string(info.st_gid);
  const struct passwd *pw = getpwuid(info.st_uid);
  const std::string owner = pw != nullptr ? pw->pw_name : std::to_string(info.st_uid);
  return "run as a member of group " + group + " or as " + owner;
}

// Says plainly that this user may not read what (the spool, a queue, the
// host status file) at path.
void reportDenied(const std::string &what, const std::string &path) {
  // The error text is fixed to EACCES instead of read from errno: callers come here only for
  // refused access, and for queues they hold just a list of paths, with no errno for each.
  fprintf(stderr, "vornstat: cannot read %s %s: %s \u2014 %s\n", what.c_str(), path.c_str(), strerror(EACCES),
          whoMayRead(path).c_str());
}

// Whether the spool directory can be read; says so when it cannot.
bool spoolReadable() {
  // With no spool directory configured there is nothing to refuse, so this counts as readable. Of
  // the errors of opendir only EACCES makes the answer false.
  if (node.spooldir == nullptr) return true;
  DIR *dir = opendir(node.spooldir);
  if (dir != nullptr) {
    closedir(dir);
    return true;
  }
  if (errno != EACCES) return true;  // a spool that does not exist holds no jobs
  reportDenied("the spool", node.spooldir);
  return false;
}

// Whether the host status file can be read (one that does not exist can:
// nothing was recorded yet); says so when it cannot.
bool hostStatusReadable() {
  const std::string name = hostStatusFileName();
  // Opened only as a probe and closed at once. access() would not do the same, as it checks the
  // real user id while open uses the effective one.
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  // Every error but EACCES counts as readable, a missing file among them, so statusCommand goes
  // on.
  if (errno != EACCES) return true;
  reportDenied("the host status file", name);
  return false;
}

// The queued jobs, or false (said on standard error) when the spool or a
// queue in it cannot be read.
bool readQueue(const std::string &system, std::vector<QueuedJob> &jobs) {
  if (!spoolReadable()) return false;
  std::vector<std::string> strays, denied;
  jobs = queuedJobs(system, strays, &denied);
  // Stray files are only warned about and leave the result true. One denied queue makes it false
  // even when other queues gave jobs, so that callers stop instead of showing a list that is
  // incomplete.
  reportStrays(strays);
  for (const std::string &path : denied) reportDenied("the queue", path);
  return denied.empty();
}

// The time passed in the two largest units that fit, rounded down: 119 seconds give "1m", 5400
// give "1h30m" and 93600 give "1d02h". A time in the future, as after a clock change, counts as 0
// and gives "0s".
std::string age(time_t since, time_t now) {
  const long seconds = static_cast<long>(std::max<time_t>(0, now - since));
  char text[32];
  if (seconds < 60)
    snprintf(text, sizeof text, "%lds", seconds);
  else if (seconds < 3600)
    snprintf(text, sizeof text, "%ldm", seconds / 60);
  else if (seconds < 86400)
    snprintf(text, sizeof text, "%ldh%02ldm", seconds / 3600, seconds / 60 % 60);
  else
    snprintf(text, sizeof text, "%ldd%02ldh", seconds / 86400, seconds / 3600 % 24);
  return text;
}

// Local time for the tables, where isoTime writes UTC for JSON. Zero and negative times mean
// "none" and give "-".
std::string date(time_t when) {
  if (when <= 0) return "-";
  struct tm local;
  localtime_r(&when, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

// A negative count means the size is not known, as requestBytes reports it; the table shows "-"
// where queueJson writes null.
std::string bytes(long long count) { return count < 0 ? "-" : std::to_string(count); }

// ISO 8601 in UTC, "2027-01-04T17:56:21Z".
std::string isoTime(time_t when) {
  struct tm utc;
  gmtime_r(&when, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// A time as two members, "<name>" in ISO 8601 UTC and "<name>Epoch" in
// seconds; both null for none (0).
void timeMembers(JsonWriter &json, const std::string &name, time_t when) {
  // Negative times end here too: nextCall returns -1 for a call that is not in sight, and that
  // becomes null just as 0 does.
  if (when <= 0) {
    json.key(name).null().key(name + "Epoch").null();
    return;
  }
  json.key(name).value(isoTime(when)).key(name + "Epoch").value(static_cast<long long>(when));
}

// Options of a command: getopt over the command's own arguments.
struct Arguments {
  std::vector<std::string> operands;
  // A flag without a value is stored as an empty string, and an option given twice keeps its last
  // value. Ask has() before options.at(), which throws for an option that was not given.
  std::map<char, std::string> options;
  bool has(char c) const { return options.count(c) != 0; }
};

bool parseArguments(int argc, char **argv, const char *optionString, Arguments &out) {
  // Starts getopt at the first argument after the command's name in argv[0]. With opterr at 0
  // getopt prints nothing itself, so the message below, which names the command, is the only one.
  optind = 1;
  opterr = 0;
  for (int c; (c = getopt(argc, argv, optionString)) != -1;) {
    if (c == '?' || c == ':') {
      fprintf(stderr, "vornstat: %s %s\n", argv[0],
              c == ':' ? (std::string("option -") + static_cast<char>(optopt) + " needs a value").c_str()
                       : (std::string("has no option -") + static_cast<char>(optopt)).c_str());
      return false;
    }
    out.options[static_cast<char>(c)] = optarg != nullptr ? optarg : "";
  }
  for (int i = optind; i < argc; ++i) out.operands.push_back(argv[i]);
  return true;
}

// Accepts a whole decimal number from 0 up; "", "-5" and "10x" give false. value is written even
// then, so callers must not use it after a false.
bool number(const std::string &text, long &value) {
  char *end = nullptr;
  value = strtol(text.c_str(), &end, 10);
  return !text.empty() && end != nullptr && *end == '\0' && value >= 0;
}

// --- queue, summary, cancel ----------------------------------------------------

const char *direction(const WorkRequest &request) {
  return request.verb == 'S' ? "send" : request.verb == 'R' ? "fetch" : "other";
}

// The queue as one JSON document: {"jobs": [...]}, each job with its id,
// system, direction (send, fetch, exec; "mixed" for a job of both),
// grade, user, bytes (null: not known), age and its files.
int queueJson(const std::vector<QueuedJob> &jobs, const std::string &user, time_t now) {
  JsonWriter json;
  json.beginObject().key("jobs").beginArray();
  for (const QueuedJob &job : jobs) {
    // The match is exact, case included, and looks at the job's user, not at the user of each
    // request.
    if (!user.empty() && job.user() != user) continue;
    const std::string command = remoteCommand(job);
    std::string kind = command.empty() ? std::string() : "exec";
    // Turns true as soon as one request has a known size. Only when none has is the job's "bytes"
    // null, so that an unknown size is not mistaken for 0.
    bool known = false;
    for (const WorkRequest &request : job.requests) {
      known = known || requestBytes(job, request) >= 0;
      // The first request sets the kind and a different one turns it to "mixed", which then stays
      // since it equals no direction: send, fetch, send gives "send", "mixed", "mixed". A job with
      // a remote command keeps "exec" whatever its files do.
      if (command.empty() && kind != direction(request)) kind = kind.empty() ? direction(request) : "mixed";
    }
    json.beginObject()
        .key("id")
        .value(job.id)
        .key("system")
        .value(job.system)
        .key("direction")
        .value(kind.empty() ? "other" : kind)
        .key("grade")
        .value(std::string(1, job.grade))
        .key("user")
        .value(job.user());
    if (known)
      json.key("bytes").value(jobBytes(job));
    else
      json.key("bytes").null();
    json.key("ageSeconds").value(static_cast<long long>(std::max<time_t>(0, now - job.queued)));
    timeMembers(json, "queued", job.queued);
    if (command.empty())
      json.key("command").null();
    else
      json.key("command").value(command);
    json.key("files").beginArray();
    for (const WorkRequest &request : job.requests) {
      json.beginObject().key("direction").value(direction(request)).key("user").value(request.user);
      // Source and destination swap roles with the verb: a file to send has its local name as the
      // source, a file to fetch has it as the destination. "local" therefore always means this
      // node's side.
      if (request.verb == 'S')
        json.key("local").value(request.source).key("remote").value(request.destination);
      else if (request.verb == 'R')
        json.key("local").value(request.destination).key("remote").value(request.source);
      else
        json.key("text").value(request.text);
      const long long count = requestBytes(job, request);
      if (count >= 0)
        json.key("bytes").value(count);
      else
        json.key("bytes").null();
      json.endObject();
    }
    json.endArray().endObject();
  }
  json.endArray().endObject();
  // Written only now that the document is complete, so a reader does not get a part of it.
  fputs(json.text().c_str(), stdout);
  return EXIT_OK;
}

int queueCommand(const Arguments &args) {
  if (!args.operands.empty()) return usage("queue takes no operands (-s system selects one)");
  const std::string system = args.has('s') ? args.options.at('s') : std::string();
  // Checked before the queue is read, so that a mistyped name is an error and not an empty queue.
  if (!system.empty() && CHECK_REAL(system.c_str()) == nullptr)
    return failure("unknown system \"" + system + "\"");
  std::vector<QueuedJob> jobs;
  if (!readQueue(system, jobs)) return EXIT_CANNOT_READ;
  const time_t now = time(nullptr);
  if (args.has('j')) return queueJson(jobs, args.has('u') ? args.options.at('u') : std::string(), now);
  // The heading waits for the first job that passes the -u filter. If none does, the "no jobs
  // queued" line at the end stands alone, without a heading above it.
  bool header = false;
  for (const QueuedJob &job : jobs) {
    if (args.has('u') && job.user() != args.options.at('u')) continue;
    if (!header) {
      printf("%-16s %-8s %-5s %-2s %-8s %10s %6s  %s\n", "JOB", "SYSTEM", "DIR", "GR", "USER", "BYTES", "AGE",
             "FILES");
      header = true;
    }
    // A remote command is one job: "Executing" and its command line.
    const std::string command = remoteCommand(job);
    if (!command.empty()) {
      const long long total = jobBytes(job);
      printf("%-16s %-8s %-5s %-2c %-8s %10s %6s  Executing %s (sending %zu files, %lld bytes)\n",
             job.id.c_str(), job.system.c_str(), "exec", job.grade, job.user().c_str(), bytes(total).c_str(),
             age(job.queued, now).c_str(), command.c_str(), job.requests.size(), total);
      // The command's data files are summed up in the one line above, so the loop that prints a
      // line per request is skipped.
      continue;
    }
    for (const WorkRequest &request : job.requests) {
      std::string direction, files;
      if (request.verb == 'S') {
        direction = "send";
        files = request.source + " -> " + job.system + "!" + request.destination;
      } else if (request.verb == 'R') {
        direction = "fetch";
        files = request.destination + " <- " + job.system + "!" + request.source;
      } else {
        // A verb other than S and R has no known order of fields, so its letter and the request's
        // text are shown as they are.
        direction = std::string(1, request.verb);
        files = request.text;
      }
      printf("%-16s %-8s %-5s %-2c %-8s %10s %6s  %s\n", job.id.c_str(), job.system.c_str(),
             direction.c_str(), job.grade, request.user.c_str(), bytes(requestBytes(job, request)).c_str(),
             age(job.queued, now).c_str(), files.c_str());
    }
  }
  if (!header) printf("no jobs queued%s\n", system.empty() ? "" : (" for " + system).c_str());
  return EXIT_OK;
}

int summaryCommand(const Arguments &args) {
  if (!args.operands.empty()) return usage("summary takes no operands");
  std::vector<QueuedJob> jobs;
  if (!readQueue("", jobs)) return EXIT_CANNOT_READ;
  const time_t now = time(nullptr);
  printf("%-10s %5s %12s  %s\n", "SYSTEM", "JOBS", "BYTES", "OLDEST");
  // nexthost keeps its place between calls: true starts at the first system and false goes on. A
  // second walk inside this loop would therefore disturb it.
  for (HostEntry *host = nexthost(true); host != nullptr; host = nexthost(false)) {
    long count = 0;
    long long total = 0;
    time_t oldest = 0;
    for (const QueuedJob &job : jobs) {
      // Compared without regard to case. A system without jobs still gets its line, with 0 jobs, 0
      // bytes and "-" as its oldest.
      if (strcasecmp(job.system.c_str(), host->hostname) != 0) continue;
      ++count;
      total += jobBytes(job);
      // 0 stands for "no job seen yet", so the first job's time is taken whatever it is, and later
      // ones only when they are earlier.
      if (oldest == 0 || job.queued < oldest) oldest = job.queued;
    }
    printf("%-10s %5ld %12lld  %s\n", host->hostname, count, total,
           count == 0 ? "-" : age(oldest, now).c_str());
  }
  return EXIT_OK;
}

// Whether this user may cancel jobs received from neighbours: root, or the
// owner of the spool (the daemon's account).
bool mayCancelReceived() {
  struct stat spool;
  // Uses the real user id, as cancelCommand does for its own root test. If the spool directory is
  // not configured or cannot be examined, only root gets true.
  return getuid() == 0 ||
         (node.spooldir != nullptr && stat(node.spooldir, &spool) == 0 && spool.st_uid == getuid());
}

int cancelCommand(const Arguments &args) {
  if (args.operands.empty()) return usage("cancel needs the id of a job (as vornq printed it)");
  const std::string user = realUser();
  const bool root = getuid() == 0;
  // A queue this user cannot read holds no job of theirs to cancel.
  if (!spoolReadable()) return EXIT_NOT_ALLOWED;
  // Each id is tried even after another has failed, and the code only rises: an unknown job (1)
  // followed by another user's job (2) ends with 2, in either order.
  int code = EXIT_OK;
  for (const std::string &id : args.operands) {
    std::string message;
    // The prefix decides the kind of job: "X." is one received from a neighbour, anything else
    // goes to cancelJob as a job queued here. The two have different rules about who may cancel.
    if (id.rfind("X.", 0) == 0) {
      // A job a neighbour sent, waiting or failed here.
      if (!mayCancelReceived()) {
        fprintf(stderr, "vornstat: only root or the spool's owner may cancel %s, a job received\n",
                id.c_str());
        code = std::max(code, static_cast<int>(EXIT_NOT_ALLOWED));
        continue;
      }
      if (cancelReceivedJob(id, message)) {
        printf("%s\n", message.c_str());
      } else {
        fprintf(stderr, "vornstat: %s\n", message.c_str());
        code = std::max(code, static_cast<int>(EXIT_FAILURE_));
      }
      continue;
    }
    // The ownership rule is applied in cancelJob, which gets the user and whether it is root; this
    // loop only turns its result into a stream and an exit code.
    const CancelResult result = cancelJob(id, user, root, message);
    switch (result) {
      case CancelResult::cancelled:
        printf("%s\n", message.c_str());
        break;
      case CancelResult::notFound:
        fprintf(stderr, "vornstat: %s\n", message.c_str());
        code = std::max(code, static_cast<int>(EXIT_FAILURE_));
        break;
      case CancelResult::denied:
      case CancelResult::notOwner:
        fprintf(stderr, "vornstat: %s\n", message.c_str());
        code = std::max(code, static_cast<int>(EXIT_NOT_ALLOWED));
        break;
      // The only result that gives code 3, the highest this command returns, so it is not hidden
      // by a refused or unknown id in the same call.
      case CancelResult::failed:
        fprintf(stderr, "vornstat: %s\n", message.c_str());
        code = std::max(code, static_cast<int>(EXIT_PARTIAL));
        break;
    }
  }
  return code;
}

// --- received jobs -----------------------------------------------------------------

int executionsCommand(const Arguments &args) {
  if (!args.operands.empty()) return usage("executions takes no operands (-s system selects one)");
  const std::string system = args.has('s') ? args.options.at('s') : std::string();
  // Stays empty for all systems. With -s it becomes the name from the host table, so that the jobs
  // and the run records are looked up under the same spelling whatever the user typed.
  std::string name = system;
  if (!system.empty()) {
    const HostEntry *host = CHECK_REAL(system.c_str());
    if (host == nullptr) return failure("unknown system \"" + system + "\"");
    name = host->hostname;
  }
  if (!spoolReadable()) return EXIT_CANNOT_READ;
  const time_t now = time(nullptr);
  bool header = false;
  // Both loops below call this before each line; the first call prints the heading. header also
  // tells at the end whether there was anything to list.
  const auto head = [&header] {
    if (header) return;
    printf("%-16s %-8s %-8s %-8s %6s  %s\n", "JOB", "SYSTEM", "STATE", "USER", "AGE", "COMMAND");
    header = true;
  };
  for (const ReceivedJob &job : receivedJobs(name)) {
    head();
    // A job whose file could not be read has no command to show, so its problem stands in
    // parentheses in that column and the user becomes "-".
    const std::string command = job.readable ? commandText(job.request) : "(" + job.problem + ")";
    std::string detail;
    if (job.stage == ExecutionStage::waiting) {
      detail = "waiting for";
      for (const std::string &file : job.missing) detail += " " + file;
    } else if (job.stage == ExecutionStage::failed && job.readable) {
      detail = job.problem;
    }
    printf("%-16s %-8s %-8s %-8s %6s  %s%s\n", job.id.c_str(), job.system.c_str(), stageName(job.stage),
           job.readable ? visibleText(job.request.user).c_str() : "-", age(job.since, now).c_str(),
           command.c_str(), detail.empty() ? "" : ("  [" + detail + "]").c_str());
  }
  if (args.has('a')) {
    for (const RunRecord &record : runRecords(name)) {
      head();
      // A run record is shown without a user. Any result other than "ok" makes the state "ended",
      // and the result itself follows in brackets.
      printf("%-16s %-8s %-8s %-8s %6s  %s  [%s]\n", record.id.c_str(), record.system.c_str(),
             record.result == "ok" ? "run" : "ended", "-", age(record.when, now).c_str(),
             visibleText(record.command).c_str(), record.result.c_str());
    }
  }
  if (!header) printf("no jobs received%s\n", name.empty() ? "" : (" from " + name).c_str());
  return EXIT_OK;
}

// --- status, systems -------------------------------------------------------------

// The call window of each system: its first SYSTEMS line.
std::map<std::string, std::string> callWindows() {
  std::map<std::string, std::string> windows;
  FILE *stream = node.systems != nullptr ? fopen(node.systems, "re") : nullptr;
  // Without a readable systems file the map is empty. statusCommand then passes an empty window to
  // nextCall, which treats it as no limit on the hours.
  if (stream == nullptr) return windows;
  // getline allocates this buffer and enlarges it as needed, so one free after the loop is enough,
  // also when the file is empty.
  char *buffer = nullptr;
  size_t room = 0;
  while (getline(&buffer, &room, stream) >= 0) {
    const std::vector<std::string> fields = splitArgs(buffer);
    if (fields.size() < 2 || fields[0][0] == '#') continue;
    // emplace leaves an existing entry alone, which is what keeps the first line of a system with
    // several. The key is in lower case, and statusCommand must look it up the same way.
    windows.emplace(toLower(fields[0]), fields[1]);
  }
  free(buffer);
  fclose(stream);
  return windows;
}

// When the next call is allowed: the later of now and the retry time,
// then the call window's next opening.
struct NextCall {
  time_t when = 0;     // 0: now; -1: not within 8 days (or never)
  const char *reason;  // "now", "retry", "window", "never", "notWithin8Days"
  std::string text;    // as the table shows it
};

NextCall nextCall(const HostStats &stats, const std::string &window, long retry, time_t now) {
  const time_t earliest = std::max(now, retryAllowedAt(stats, static_cast<int>(retry)));
  // The window is asked from the earliest retry time, not from now, so an opening that passes
  // before a retry is allowed does not count. An empty window leaves only the retry time.
  const time_t open = window.empty() ? earliest : nextWindowOpening(window, earliest);
  if (open < 0) {
    if (window == "Never") return {-1, "never", "never (window Never)"};
    return {-1, "notWithin8Days", "not within 8 days (window " + window + ")"};
  }
  if (open <= now) return {0, "now", "now"};
  // Past the test above, open lies in the future. If it equals earliest the window is already open
  // then and the retry time is what holds the call back: at 12:00 with a retry at 12:20, window
  // Any gives 12:20 "(retry)", while one opening at 23:05 gives "(window)".
  const bool retrying = open == earliest;
  return {open, retrying ? "retry" : "window", date(open) + (retrying ? " (retry)" : " (window)")};
}

// One member per system: status words as the table's, the times in UTC.
void statusJson(JsonWriter &json, const HostEntry &host, const NextCall &next, long jobs) {
  const HostStats &s = host.stats;
  json.beginObject().key("system").value(host.hostname).key("status").value(hostStatusName(s.status));
  timeMembers(json, "lastCall", s.lastConnect);
  timeMembers(json, "lastAttempt", s.lastAttempt);
  json.key("calls")
      .value(s.calls)
      .key("errors")
      .value(s.errors)
      .key("filesSent")
      .value(s.filesSent)
      .key("bytesSent")
      .value(s.bytesSent)
      .key("filesReceived")
      .value(s.filesReceived)
      .key("bytesReceived")
      .value(s.bytesReceived)
      .key("connectSeconds")
      .value(s.connectSeconds);
  // Needed beside "nextCall", which is null both when a call is allowed now (0) and when none is
  // in sight (-1); only this word tells them apart.
  json.key("nextCallAllowed").value(next.reason);
  timeMembers(json, "nextCall", next.when);
  json.key("jobsQueued").value(jobs).endObject();
}

int statusCommand(const Arguments &args) {
  // All names are checked before anything is printed, so one unknown system ends the command
  // without half a table or a broken JSON document.
  for (const std::string &name : args.operands)
    if (CHECK_REAL(name.c_str()) == nullptr) return failure("unknown system \"" + name + "\"");
  // What this user cannot read is said, never shown as "neverCalled".
  if (!hostStatusReadable()) return EXIT_CANNOT_READ;
  const bool asJson = args.has('j');
  std::vector<QueuedJob> jobs;
  // Only the JSON form has a count of queued jobs. The table does without the queue, so it also
  // works for a user who may not read the spool.
  if (asJson && !readQueue("", jobs)) return EXIT_CANNOT_READ;
  // Keep this ahead of the uses of statsSince and of each host's stats below.
  HostStatus();
  const std::map<std::string, std::string> windows = callWindows();
  // A negative retry time counts as 0, shown as "at once".
  const long retry = std::max<long>(0, node.retryTime);
  const time_t now = time(nullptr);
  JsonWriter json;
  if (asJson) {
    json.beginObject();
    timeMembers(json, "statisticsSince", statsSince);
    json.key("retryMinutes").value(retry);
    timeMembers(json, "now", now);
    json.key("systems").beginArray();
  } else {
    printf("statistics since %s; retry %s after a failed call\n", date(statsSince).c_str(),
           retry == 0 ? "at once" : (std::to_string(retry) + " minutes").c_str());
    printf("%-10s %-16s %-18s %5s %9s %12s %9s %12s %6s  %s\n", "SYSTEM", "LAST CALL", "RESULT", "CALLS",
           "FILES OUT", "BYTES OUT", "FILES IN", "BYTES IN", "ERRORS", "NEXT CALL");
  }
  for (HostEntry *host = nexthost(true); host != nullptr; host = nexthost(false)) {
    // With names given, the other systems are skipped; without any, all are listed. The walk stays
    // in the order of the host table, not in that of the operands.
    if (!args.operands.empty() &&
        std::none_of(args.operands.begin(), args.operands.end(), [host](const std::string &name) {
          return strcasecmp(name.c_str(), host->hostname) == 0;
        }))
      continue;
    if (host->hostname[0] == '*') continue;  // "*anonymous" is no system to call
    const HostStats &s = host->stats;
    const auto found = windows.find(toLower(host->hostname));
    const std::string window = found != windows.end() ? found->second : std::string();
    const NextCall next = nextCall(s, window, retry, now);
    if (asJson) {
      const long queued = std::count_if(jobs.begin(), jobs.end(), [host](const QueuedJob &job) {
        return strcasecmp(job.system.c_str(), host->hostname) == 0;
      });
      statusJson(json, *host, next, queued);
      continue;
    }
    printf("%-10s %-16s %-18s %5u %9u %12u %9u %12u %6u  %s\n", host->hostname, date(s.lastAttempt).c_str(),
           hostStatusName(s.status), s.calls, s.filesSent, s.bytesSent, s.filesReceived, s.bytesReceived,
           s.errors, next.text.c_str());
  }
  if (asJson) {
    json.endArray().endObject();
    fputs(json.text().c_str(), stdout);
  }
  return EXIT_OK;
}

int systemsCommand(const Arguments &args) {
  if (!args.operands.empty()) return usage("systems takes no operands");
  if (args.has('l')) {
    printf("%s\n", node.nodename);
    return EXIT_OK;
  }
  for (HostEntry *host = nexthost(true); host != nullptr; host = nexthost(false))
    if (host->hostname[0] != '*') printf("%s\n", host->hostname);
  return EXIT_OK;
}

// --- logs ---------------------------------------------------------------------------

bool logArguments(const Arguments &args, long &last, std::string &system) {
  // -1 means that -n was not given. number() accepts nothing below 0, so the two cannot be
  // confused.
  last = -1;
  if (args.has('n') && !number(args.options.at('n'), last)) return false;
  if (args.operands.size() > 1) return false;
  system = args.operands.empty() ? std::string() : args.operands[0];
  return true;
}

int logCommand(const Arguments &args) {
  long last;
  std::string system;
  if (!logArguments(args, last, system)) return usage("log takes [-f] [-n lines] [-l logname] [system]");
  if (!system.empty()) {
    const HostEntry *host = CHECK_REAL(system.c_str());
    if (host == nullptr) return failure("unknown system \"" + system + "\"");
    system = host->hostname;
  }
  std::string name = args.has('l') ? args.options.at('l') : std::string("vornlink");
  // Only a name without any dot gets the ending: "vornexec" becomes "vornexec.log", while
  // "vornlink.log" stays. The whole text is tested, so a dot in a directory of an absolute path
  // counts too.
  if (name.find('.') == std::string::npos) name += ".log";
  const std::string path = name[0] == '/' ? name : std::string(node.spooldir) + "/" + name;
  // Keeps its state from line to line, because a line may belong to a run that names the system
  // elsewhere. The filter holds it by reference, so it has to live until showFile returns.
  RunFilter runs(system);
  const LineFilter filter = [&runs, &system](const std::string &line) {
    if (system.empty()) return std::vector<std::string>{line};
    return runs.feed(line);
  };
  // Set up before showFile starts to follow, and only with -f; without it an interrupt keeps its
  // usual effect.
  if (args.has('f')) stopFollowingOnSignals();
  std::string error;
  if (!showFile(path, filter, last, args.has('f'), error)) return failure(error);
  return EXIT_OK;
}

int xferlogCommand(const Arguments &args) {
  long last;
  std::string system;
  if (!logArguments(args, last, system)) return usage("xferlog takes [-f] [-n lines] [system]");
  if (!system.empty() && CHECK_REAL(system.c_str()) == nullptr)
    return failure("unknown system \"" + system + "\"");
  const std::string path = std::string(node.spooldir) + "/syslog";
  const LineFilter filter = [&system](const std::string &line) {
    std::vector<std::string> out;
    TransferRecord record;
    if (!parseTransferLine(line, record)) {
      // A line that cannot be parsed has no system to compare, so it is shown only when no system
      // was asked for.
      if (system.empty()) out.push_back(line);  // shown as written
    } else if (system.empty() || equalNoCase(system, record.system)) {
      out.push_back(formatTransfer(record));
    }
    return out;
  };
  if (args.has('f')) stopFollowingOnSignals();
  std::string error;
  if (!showFile(path, filter, last, args.has('f'), error)) return failure(error);
  return EXIT_OK;
}

// --- clean ------------------------------------------------------------------------------

int cleanCommand(const Arguments &args) {
  if (!args.operands.empty()) return usage("clean takes no operands");
  long minutes = 60;
  if (args.has('a') && !number(args.options.at('a'), minutes)) return usage("-a takes minutes");
  const bool dryRun = args.has('n');
  CleanReport report;
  // Parts of files kept for a restart (their records in the spool) stay.
  const std::set<std::string> partial = partialFiles();
  // The cast comes before the multiplication, so the seconds are computed as time_t: the default
  // of 60 minutes becomes 3600. With dryRun the same report is printed, worded as "would remove".
  cleanTemporaryFiles({node.spooldir, node.pubdir}, static_cast<time_t>(minutes) * 60, dryRun, report,
                      CleanDepth::wholeTree, &partial);
  for (const std::string &path : report.removed)
    printf("%s %s\n", dryRun ? "would remove" : "removed", path.c_str());
  for (const std::string &path : report.held) printf("in use   %s\n", path.c_str());
  for (const std::string &path : report.recent) printf("recent   %s\n", path.c_str());
  for (const std::string &path : report.kept) printf("kept     %s (for a restart)\n", path.c_str());
  for (const std::string &problem : report.errors) fprintf(stderr, "vornstat: %s\n", problem.c_str());
  printf("%zu %s, %zu in use, %zu changed within %ld minutes\n", report.removed.size(),
         dryRun ? "to remove" : "removed", report.held.size(), report.recent.size(), minutes);
  // Files in use, too recent or kept for a restart are normal and leave the code at 0; only the
  // collected errors make it 1.
  return report.errors.empty() ? EXIT_OK : EXIT_FAILURE_;
}

// --- check ------------------------------------------------------------------------------

int checkCommand(const Arguments &args) {
  if (!args.operands.empty()) return usage("check takes no operands");
  return reportCheck(checkConfiguration(), !args.has('q'), args.has('w'), stdout);
}

// One row of the command table. main finds the row by name, parses the arguments with its getopt
// string, loads the configuration if the row asks for it, and then calls run, whose result is the
// exit code.
struct Command {
  const char *name;
  const char *options;  // getopt string
  int (*run)(const Arguments &);
  // False for check and import-uucp, which must also start when the node's configuration is
  // missing or does not load.
  bool needsConfiguration;
};

// queue has to stay the first row, because main takes commands[0] when no command is named. An
// option works only if its letter is in the row's string; "--json" is turned into -j, so it needs
// a "j" there.
const Command commands[] = {
    {"queue", "s:u:j", queueCommand, true},
    {"summary", "", summaryCommand, true},
    {"cancel", "", cancelCommand, true},
    {"status", "j", statusCommand, true},
    {"systems", "l", systemsCommand, true},
    {"log", "fn:l:", logCommand, true},
    {"xferlog", "fn:", xferlogCommand, true},
    {"clean", "na:", cleanCommand, true},
    {"check", "qw", checkCommand, false},
    {"executions", "s:a", executionsCommand, true},
    {"import-uucp", "", [](const Arguments &a) { return importUucpCommand(a.operands); }, false},
    {"expire", "na:f:s:", [](const Arguments &a) { return expireCommand(a.options, a.operands); }, true},
};

}  // namespace

int main(int argc, char **argv) {
  programName = "vornstat";
  logStream = stderr;
  // Looks through all arguments before anything else, so help and version work after a command too
  // and need no configuration. A "--" ends the search.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help" || arg == "-?") {
      fputs(usageText, stdout);
      return EXIT_OK;
    }
    if (arg == "-V" || arg == "--version") {
      printf("vornstat (%s) %s\n", productName, versionText);
      return EXIT_OK;
    }
  }
  // Global options before the command.
  int first = 1;
  // Takes -x only in front of the command, as "-x 5" or "-x5". Any other option ends the loop and
  // is left for the command, so "vornstat -u ann" reaches queue with its -u.
  while (first < argc && argv[first][0] == '-') {
    const std::string arg = argv[first];
    if (arg == "-x" && first + 1 < argc) {
      long level;
      if (!number(argv[first + 1], level)) return usage("-x takes a number");
      debug = static_cast<int>(level);
      first += 2;
    } else if (arg.compare(0, 2, "-x") == 0 && arg.size() > 2) {
      long level;
      if (!number(arg.substr(2), level)) return usage("-x takes a number");
      debug = static_cast<int>(level);
      ++first;
    } else {
      break;
    }
  }
  const Command *command = &commands[0];
  // Set up for the case without a command: the slice starts one place early to leave room for a
  // name. For "vornstat -x 3 -u ann" first is 3 and the slice is "3", "-u", "ann"; its first entry
  // is then replaced by "queue".
  int commandArgc = argc - first + 1;
  char **commandArgv = argv + first - 1;
  std::string commandName = "queue";
  if (first < argc && argv[first][0] != '-') {
    command = nullptr;
    for (const Command &c : commands)
      if (strcmp(argv[first], c.name) == 0) command = &c;
    if (command == nullptr) return usage((std::string("unknown command \"") + argv[first] + "\"").c_str());
    commandName = argv[first];
    commandArgc = argc - first;
    commandArgv = argv + first;
  }
  // getopt reads argv[0] as the command's name.
  std::vector<char *> arguments(commandArgv, commandArgv + commandArgc);
  arguments[0] = commandName.data();
  // The long option "--json" is the short "-j" (before a "--").
  static char shortJson[] = "-j";
  // Stops at "--", after which "--json" is an operand like any other. The replacement is a
  // writable array because getopt takes char pointers that are not const.
  for (size_t i = 1; i < arguments.size() && strcmp(arguments[i], "--") != 0; ++i)
    if (strcmp(arguments[i], "--json") == 0) arguments[i] = shortJson;
  // getopt expects a null pointer after the last argument, as in main's own argv. commandArgc does
  // not count it.
  arguments.push_back(nullptr);
  Arguments parsed;
  // Parsed before the configuration is loaded, so a wrong option is reported even where the
  // configuration is broken. usage() gets no text because parseArguments has already named the
  // problem.
  if (!parseArguments(commandArgc, arguments.data(), command->options, parsed)) return usage();
  if (command->needsConfiguration && !loadConfig()) return EXIT_FAILURE_;
  return command->run(parsed);
}
