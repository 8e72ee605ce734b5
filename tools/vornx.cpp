// vornx -- queue a command for a neighbour (mail and news software's way
// into the node).
//
// Usage: vornx [options] [-] system!command [arguments...]
//
//   -, -p        standard input becomes the command's standard input
//   -r           queue only; without it a calling "vornlink -s system" is
//                started in the background
//   -n           no notice from the other system, even on failure
//   -z           a notice from the other system when the command fails
//   -b           the notice of a failure returns the standard input
//   -a address   where notices go (the requester)
//   -g grade     the job's grade (0-9, A-Z, a-z)
//   -j           print the job's id (as vornstat shows and cancels it)
//   -c           send named local files in place (read at the time of the
//                call) instead of copying them into the spool (the default,
//                also -C)
//   -x level     the debug level
//   --help, --version
//
// The command and its arguments may come as separate arguments or as one.
// An argument in parentheses is passed literally, the parentheses removed
// ("(bob@example.org)"); "!file" or "thissystem!file" names a local file
// that is sent along and given to the command under its base name;
// "system!file" on the executing system passes the path itself; "<file"
// and ">file" (or "> system!file") redirect the command's input and
// output.
//
// The job is written as the daemon expects it: the data files, then the
// execute file, then the work file that sends them (data files first, the
// execute file last), each whole before it has its name.
//
// Exit codes (sysexits): 0 queued, 64 usage, 66 a local file cannot be
// read, 68 unknown system, 73 the spool cannot be written (not permitted),
// 74 an input/output error, 75 a temporary failure (configuration, space).
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "exec/execute_file.h"
#include "exec/spool_job.h"
#include "files/files.h"
#include "ipc/run_program.h"
#include "log/log.h"
#include "support/process_state.h"
#include "support/string_util.h"
#include "tables/hosts.h"

namespace {

enum ExitCode : int {
  EX_OK_ = 0,
  EX_USAGE_ = 64,
  EX_NOINPUT_ = 66,
  EX_NOHOST_ = 68,
  EX_CANTCREAT_ = 73,
  EX_IOERR_ = 74,
  EX_TEMPFAIL_ = 75,
};

const char *const usageText = "Usage: vornx [options] [-] system!command [arguments...]\n";
const char *const helpText =
    "Queues a command for a neighbour: the command runs there when the files\n"
    "have crossed (its execute file names them).\n"
    "\n"
    "  -, -p         standard input becomes the command's standard input\n"
    "  -r            queue only (without it, vornlink -s system is started)\n"
    "  -n            no notice from the other system, even on failure\n"
    "  -z            a notice from the other system when the command fails\n"
    "  -b            a failure notice returns the standard input\n"
    "  -a address    where notices go\n"
    "  -g grade      the grade, one of 0-9, A-Z, a-z (default: firstGrade)\n"
    "  -j            print the job's id\n"
    "  -c            send named local files in place, at the time of the call\n"
    "  -C            copy named local files into the spool now (the default)\n"
    "  -x level      the debug level\n"
    "  --help, --version\n"
    "\n"
    "Arguments in parentheses are passed literally: (bob@example.org).\n"
    "!file and thissystem!file name a local file sent along; system!file a\n"
    "file on the executing system. <file and >file redirect input and output.\n"
    "The configuration is read as the daemon reads it (VORNSYSRC, VORNUSRRC;\n"
    "/etc/vorn/vorn.rc when installed set-group-id).\n"
    "Exit codes: 0 queued, 64 usage, 66 a local file cannot be read, 68 unknown\n"
    "system, 73 the spool cannot be written, 74 input/output error, 75 try\n"
    "again later.\n";

struct Options {
  bool standardInput = false;
  bool queueOnly = false;
  bool noNotice = false;
  bool noticeOnFailure = false;
  bool returnInput = false;
  bool printId = false;
  bool copyFiles = true;
  std::string requester;
  std::string grade;
  int debug = -1;
  std::vector<std::string> command;  // what follows the options
};

int usage(const std::string &problem) {
  if (!problem.empty()) fprintf(stderr, "vornx: %s\n", problem.c_str());
  fputs(usageText, stderr);
  return EX_USAGE_;
}

int failure(int code, const std::string &message) {
  fprintf(stderr, "vornx: %s\n", message.c_str());
  return code;
}

// Options come first; "-" may stand among them. The first other argument
// starts the command.
bool parseOptions(int argc, char **argv, Options &options, std::string &problem) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 1 || arg[0] != '-') break;
    if (arg == "-") {
      options.standardInput = true;
      continue;
    }
    for (size_t k = 1; k < arg.size(); ++k) {
      const char c = arg[k];
      const auto value = [&](std::string &target) {
        if (k + 1 < arg.size()) {
          target = arg.substr(k + 1);
        } else if (i + 1 < argc) {
          target = argv[++i];
        } else {
          problem = std::string("option -") + c + " needs a value";
          return false;
        }
        k = arg.size();
        return true;
      };
      std::string text;
      switch (c) {
        case 'p':
          options.standardInput = true;
          break;
        case 'r':
          options.queueOnly = true;
          break;
        case 'n':
          options.noNotice = true;
          break;
        case 'z':
          options.noticeOnFailure = true;
          break;
        case 'b':
          options.returnInput = true;
          break;
        case 'j':
          options.printId = true;
          break;
        case 'c':
          options.copyFiles = false;
          break;
        case 'C':
          options.copyFiles = true;
          break;
        case 'a':
          if (!value(options.requester)) return false;
          break;
        case 'g':
          if (!value(options.grade)) return false;
          break;
        case 'x':
          if (!value(text)) return false;
          options.debug = atoi(text.c_str());
          break;
        default:
          problem = std::string("unknown option -") + c;
          return false;
      }
    }
  }
  for (; i < argc; ++i) options.command.push_back(argv[i]);
  if (options.command.empty()) {
    problem = "no command given";
    return false;
  }
  return true;
}

// A word of the command: literal (from parentheses) or plain.
struct Word {
  std::string text;
  bool literal = false;
};

// Splits the command's arguments into words: a word in parentheses is
// literal (the parentheses removed, blanks and all, up to the first ')'
// that ends a word); any other is split at white space, and the redirection signs
// stand apart.
std::vector<Word> commandWords(const std::vector<std::string> &arguments) {
  std::vector<Word> words;
  for (const std::string &argument : arguments) {
    std::string current;
    const auto flush = [&] {
      if (!current.empty()) words.push_back({current, false});
      current.clear();
    };
    for (size_t i = 0; i < argument.size(); ++i) {
      const char c = argument[i];
      if (c == '(' && current.empty()) {
        // The literal ends at the first ')' that ends a word.
        size_t end = std::string::npos;
        for (size_t k = i + 1; k < argument.size() && end == std::string::npos; ++k)
          if (argument[k] == ')' && (k + 1 == argument.size() || argument[k + 1] == ' ' ||
                                     argument[k + 1] == '\t' || argument[k + 1] == '\n'))
            end = k;
        if (end != std::string::npos) {
          words.push_back({argument.substr(i + 1, end - i - 1), true});
          i = end;
          continue;
        }
      }
      if (c == ' ' || c == '\t' || c == '\n') {
        flush();
      } else if (c == '<' || c == '>') {
        flush();
        words.push_back({std::string(1, c), false});
      } else {
        current += c;
      }
    }
    flush();
  }
  return words;
}

std::string realUser() {
  if (const struct passwd *pw = getpwuid(getuid()); pw != nullptr) return pw->pw_name;
  return std::to_string(static_cast<unsigned long>(getuid()));
}

// Opens a local file of the user who runs vornx with that user's rights,
// never with the spool group's that a set-group-id vornx has.
int openAsUser(const std::string &path, struct stat &info) {
  const gid_t effective = getegid();
  const bool privileged = effective != getgid();
  if (privileged && setegid(getgid()) != 0) return -1;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int error = errno;
  if (privileged && setegid(effective) != 0) {
    if (fd >= 0) close(fd);
    errno = EPERM;
    return -1;
  }
  if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  errno = error;
  return fd;
}

int spoolExit(SpoolFailure failure) {
  switch (failure) {
    case SpoolFailure::temporary:
    case SpoolFailure::noFreeName:
      return EX_TEMPFAIL_;
    case SpoolFailure::notPermitted:
      return EX_CANTCREAT_;
    case SpoolFailure::inputOutput:
    case SpoolFailure::none:
      return EX_IOERR_;
  }
  return EX_IOERR_;
}

std::string baseName(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool plainWord(const std::string &text) {
  if (text.empty()) return false;
  for (const unsigned char c : text)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

// The calling daemon, beside this program or in ../sbin.
std::string daemonPath() {
  const std::string directory = programDirectory();
  for (const std::string &candidate : {directory + "/vornlink", directory + "/../sbin/vornlink"})
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  return {};
}

// Starts "vornlink -s system" in the background: only for the spool's own
// user (a program of another user's would call with that user's rights).
void startCall(const std::string &system) {
  struct stat spool;
  if (node.spooldir == nullptr || stat(node.spooldir, &spool) != 0 || spool.st_uid != geteuid() ||
      getegid() != getgid()) {
    printmsg(1, "vornx: the job waits for the next call to %s (only the spool's owner starts one)",
             system.c_str());
    return;
  }
  const std::string daemon = daemonPath();
  if (daemon.empty()) {
    printmsg(1, "vornx: no vornlink beside vornx; the job waits for the next call to %s", system.c_str());
    return;
  }
  const std::string parameters = "-r 1 -s " + system;
  if (execute(daemon.c_str(), parameters.c_str(), nullptr, nullptr, false, false) != 0)
    printmsg(0, "vornx: cannot start %s; the job waits for the next call to %s", daemon.c_str(),
             system.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  programName = "vornx";
  logStream = stderr;
  // A fatal stop in the library (an unreadable SYSTEMS file) is a local
  // problem that may pass: the mail waits rather than bounces.
  panicExitCode = EX_TEMPFAIL_;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      printf("%s%s", usageText, helpText);
      return EX_OK_;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("vornx (%s) %s\n", productName, versionText);
      return EX_OK_;
    }
    if (argv[i][0] != '-') break;
  }
  Options options;
  std::string problem;
  if (!parseOptions(argc, argv, options, problem)) return usage(problem);

  std::vector<Word> words = commandWords(options.command);
  if (words.empty() || words.front().literal) return usage("no command given");
  const std::string head = words.front().text;
  const size_t bang = head.find('!');
  if (bang == std::string::npos || bang == 0)
    return usage("name the system the command runs on: system!command");
  const std::string systemName = head.substr(0, bang);
  const std::string commandName = head.substr(bang + 1);
  if (commandName.empty()) return usage("no command after \"" + systemName + "!\"");
  if (commandName.find('!') != std::string::npos)
    return usage("\"" + head + "\": forwarding through " + systemName + " is not supported");
  if (!plainWord(commandName) || (commandName.find('/') != std::string::npos && commandName[0] != '/'))
    return usage("\"" + commandName + "\" is not a command name");
  if (!options.grade.empty() &&
      (options.grade.size() != 1 || !isalnum(static_cast<unsigned char>(options.grade[0]))))
    return usage("invalid grade \"" + options.grade + "\": one of 0-9, A-Z, a-z");
  if (!options.requester.empty() && !plainWord(options.requester))
    return usage("invalid address \"" + visibleText(options.requester) + "\"");

  // The configuration's messages go to standard error: standard output
  // carries only the job's id.
  fflush(stdout);
  const int savedOutput = dup(STDOUT_FILENO);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  const bool loaded = loadConfiguration(B_VORNLINK);
  fflush(stdout);
  if (savedOutput >= 0) {
    dup2(savedOutput, STDOUT_FILENO);
    close(savedOutput);
  }
  logStream = stderr;
  if (!loaded) return failure(EX_TEMPFAIL_, "cannot load the configuration");
  if (options.debug >= 0) debugLevel = options.debug;
  const HostEntry *host = CHECK_REAL(systemName.c_str());
  if (host == nullptr || host->hostname[0] == '*')
    return failure(EX_NOHOST_, systemName + ": System not found");
  const std::string system = host->hostname;
  const std::string self = node.nodename != nullptr ? node.nodename : "";
  const char grade = options.grade.empty() ? node.firstGrade : options.grade[0];
  const std::string user = realUser();

  SpoolJob job(system, grade);
  ExecuteFile request;
  request.user = user;
  request.system = self;
  request.requester = options.requester;
  request.noNotice = options.noNotice;
  request.noticeOnFailure = options.noticeOnFailure;
  request.returnInput = options.returnInput;
  request.command.push_back(commandName);
  std::vector<std::string> sends;  // the work file's lines for the data files

  // A local file sent along: copied now, or sent in place under a name of
  // the job's sequence.
  const auto sendLocal = [&](const std::string &path, std::string &spoolName) -> int {
    const std::string absolute = Normalize(path.c_str());
    struct stat info;
    const int fd = openAsUser(absolute, info);
    if (fd < 0) {
      problem = "cannot read " + path + ": " + strerror(errno);
      return EX_NOINPUT_;
    }
    char mode[16];
    snprintf(mode, sizeof mode, "0%o", static_cast<unsigned>(info.st_mode & 0777));
    if (!plainWord(absolute)) {
      close(fd);
      problem = "the name \"" + visibleText(path) + "\" cannot be sent";
      return EX_USAGE_;
    }
    if (options.copyFiles) {
      spoolName = job.addData(fd, self);
      close(fd);
      if (spoolName.empty()) {
        problem = job.message();
        return spoolExit(job.failure());
      }
      sends.push_back("S " + absolute + " " + spoolName + " " + user + " -C " + spoolName + " " + mode);
    } else {
      close(fd);
      spoolName = job.reserveName('D', self);
      sends.push_back("S " + absolute + " " + spoolName + " " + user + " -c " +
                      std::string(DIRECT_DATA_NAME) + " " + mode);
    }
    return EX_OK_;
  };

  if (options.standardInput) {
    const std::string data = job.addData(STDIN_FILENO, self);
    if (data.empty()) return failure(spoolExit(job.failure()), job.message());
    sends.push_back("S " + data + " " + data + " " + user + " -C " + data + " 0644");
    request.required.push_back({data, {}});
    request.input = data;
  }

  enum class Redirect { none, input, output } pending = Redirect::none;
  for (size_t i = 1; i < words.size(); ++i) {
    const Word &word = words[i];
    if (!word.literal && (word.text == "<" || word.text == ">")) {
      if (pending != Redirect::none) return usage("a redirection without a file");
      pending = word.text == "<" ? Redirect::input : Redirect::output;
      continue;
    }
    if (!word.literal && (word.text == "|" || word.text == ";" || word.text == "&&" || word.text == "||"))
      return usage("one command per job: \"" + word.text + "\" is not supported");
    const size_t mark = word.literal ? std::string::npos : word.text.find('!');
    if (pending == Redirect::output) {
      pending = Redirect::none;
      if (mark == std::string::npos) {
        request.output = word.text;  // a file on the executing system
      } else {
        const std::string where = word.text.substr(0, mark);
        request.output = word.text.substr(mark + 1);
        request.outputSystem = where.empty() ? self : where;
        if (!where.empty() && !equalNoCase(where, self) && !equalNoCase(where, system))
          return usage("output to " + where + ": only this system or " + system + " can take it");
        if (equalNoCase(request.outputSystem, system)) request.outputSystem.clear();
      }
      if (request.output.empty()) return usage("a redirection without a file");
      continue;
    }
    if (mark == std::string::npos) {
      if (pending == Redirect::input) return usage("input from a file on " + system + " is not supported");
      request.command.push_back(word.text);
      continue;
    }
    const std::string where = word.text.substr(0, mark);
    const std::string path = word.text.substr(mark + 1);
    if (path.empty()) return usage("\"" + word.text + "\" names no file");
    if (where.empty() || equalNoCase(where, self)) {
      std::string spoolName;
      const int code = sendLocal(path, spoolName);
      if (code != EX_OK_) return failure(code, problem);
      if (pending == Redirect::input) {
        if (options.standardInput) return usage("standard input given twice (- and <)");
        request.required.push_back({spoolName, {}});
        request.input = spoolName;
        pending = Redirect::none;
      } else {
        const std::string name = baseName(path);
        request.required.push_back({spoolName, name});
        request.command.push_back(name);
      }
    } else if (equalNoCase(where, system)) {
      if (pending == Redirect::input) return usage("input from a file on " + system + " is not supported");
      request.command.push_back(path);
    } else {
      if (CHECK_REAL(where.c_str()) == nullptr) return failure(EX_NOHOST_, where + ": System not found");
      return usage("\"" + word.text + "\": files on a third system are not supported");
    }
  }
  if (pending != Redirect::none) return usage("a redirection without a file");

  // The execute file travels as a data file here and takes its X. name on
  // the other side; the work file sends it last.
  const std::string executeText = formatExecuteFile(request);
  const std::string local = job.addData(executeText, self);
  if (local.empty()) return failure(spoolExit(job.failure()), job.message());
  const std::string remote = "X." + local.substr(2);
  for (const std::string &line : sends) job.addRequest(line);
  job.addRequest("S " + local + " " + remote + " " + user + " -C " + local + " 0644");
  std::string id;
  if (!job.commit(id))
    return failure(spoolExit(job.failure()), "cannot write the work file: " + job.message());
  printmsg(2, "vornx: %s queued for %s: %s", id.c_str(), system.c_str(), commandText(request).c_str());
  if (options.printId) printf("%s\n", id.c_str());
  if (!options.queueOnly) startCall(system);
  return EX_OK_;
}
