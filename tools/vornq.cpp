// vornq -- queue a file transfer for the daemon.
//
// Usage:
//   vornq [-c] [-g grade] [-o options] [-u user] [-x level] system send LOCAL REMOTE
//   vornq [-g grade] [-o options] [-u user] [-x level] system fetch REMOTE LOCAL
//
//   send    copy the local file LOCAL to the path REMOTE on the system.
//           The file is copied into the spool directory now (a data file
//           "D.<system><grade><seq>") and sent from there, so later changes
//           to LOCAL do not matter; with -c nothing is copied and the
//           daemon sends LOCAL itself when it talks to the system (the
//           system's PERMISSIONS entry must then allow reading it).
//   fetch   ask the system for its file REMOTE and store it here as LOCAL
//           (a directory, or a name ending in '/', keeps the remote name).
//   -g      the grade, one of 0-9, A-Z, a-z (default "firstGrade", C):
//           lower characters go first, and a call window may limit the
//           grades sent.
//   -o      option letters passed with the request, e.g. "d": the
//           receiving side creates missing directories.
//   -u      the requesting user recorded with the transfer (default: the
//           login name).
//   -x      debug level of the messages.
//   -h, --help     the usage; -V, --version  the version (no configuration
//                  needed).
//   REMOTE  a path on the other system: "~/x" and relative names lie in
//           its public directory.
//
// The request becomes a work file "C.<system><grade><seq>" in the
// system's spool directory <spooldir>/<system>/C, holding one line:
//   S LOCAL REMOTE user -options data-file mode     (send)
//   R REMOTE LOCAL user -options                    (fetch)
// where data-file is "D.0" for -c. Spool names are mapped to local names
// as the daemon maps them. Data and work files are written to a temporary
// file in the spool directory and moved into place in one step, the data
// file first, so a running daemon never finds a work file half written or
// one whose data is not there yet. The configuration is read as the daemon
// reads it (VORNSYSRC, VORNUSRRC).
//
// Exit codes: 0 queued, 1 failure, 4 usage error.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config/config_file.h"
#include "exec/spool_job.h"
#include "files/files.h"
#include "tables/hosts.h"
#include "tables/spool_names.h"
#include "log/log.h"
#include "support/process_state.h"

namespace {

constexpr size_t NAME_LIMIT = 259;
constexpr size_t OPTIONS_LIMIT = 15;

const char *const usageText =
    "Usage: vornq [-c] [-g grade] [-o options] [-u user] [-x level] system send LOCAL REMOTE\n"
    "       vornq [-g grade] [-o options] [-u user] [-x level] system fetch REMOTE LOCAL";

const char *const helpText =
    "\n"
    "       vornq -h | --help | -V | --version\n"
    "Queues one file transfer for the daemon: send copies LOCAL to REMOTE on the\n"
    "system, fetch asks the system for REMOTE and stores it here as LOCAL.\n"
    "\n"
    "  -c             send LOCAL itself during the call instead of a copy\n"
    "                 spooled now\n"
    "  -g grade       the grade, one of 0-9, A-Z, a-z (default: firstGrade)\n"
    "  -o options     option letters sent with the request (d: create missing\n"
    "                 directories)\n"
    "  -u user        the user recorded with the transfer (default: the login name)\n"
    "  -x level       the debug level\n"
    "  -h, --help     show this text\n"
    "  -V, --version  show the version\n"
    "\n"
    "REMOTE is a path on the other system: ~/x and relative names lie in its\n"
    "public directory. The configuration is read as the daemon reads it\n"
    "(VORNSYSRC, VORNUSRRC). vornq prints the job's work file name, the id\n"
    "vornstat shows and cancels. Exit codes: 0 queued, 1 failure, 4 usage error.\n";

int usage() {
  fprintf(stderr, "%s\n", usageText);
  return 4;
}

int failure(const std::string &message) {
  fprintf(stderr, "vornq: %s\n", message.c_str());
  return 1;
}

// A field of a request line: non-empty, no white space, within the limit.
bool validField(const std::string &text, size_t limit) {
  if (text.empty() || text.size() > limit) return false;
  for (unsigned char c : text)
    if (isspace(c) || iscntrl(c)) return false;
  return true;
}

std::string loginName() {
  if (const struct passwd *pw = getpwuid(getuid()); pw != nullptr) return pw->pw_name;
  if (const char *name = getenv("LOGNAME")) return name;
  return node.mailbox != nullptr ? node.mailbox : "uucp";
}

}  // namespace

int main(int argc, char **argv) {
  programName = "vornq";
  logStream = stderr;
  bool direct = false;
  std::string grade, options, user;
  int debug = -1;
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      printf("%s%s", usageText, helpText);
      return 0;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("vornq (%s) %s\n", productName, versionText);
      return 0;
    }
  }
  for (int c; (c = getopt(argc, argv, "cg:o:u:x:hV")) != -1;) {
    switch (c) {
      case 'h':
        printf("%s%s", usageText, helpText);
        return 0;
      case 'V':
        printf("vornq (%s) %s\n", productName, versionText);
        return 0;
      case 'c':
        direct = true;
        break;
      case 'g':
        grade = optarg;
        break;
      case 'o':
        options = optarg;
        break;
      case 'u':
        user = optarg;
        break;
      case 'x':
        debug = atoi(optarg);
        break;
      default:
        return usage();
    }
  }
  if (argc - optind != 4) return usage();
  const std::string systemArg = argv[optind];
  const std::string verbArg = argv[optind + 1];
  const std::string from = argv[optind + 2];
  const std::string to = argv[optind + 3];
  const bool sending = verbArg == "send" || verbArg == "S";
  if (!sending && verbArg != "fetch" && verbArg != "R") return usage();
  if (direct && !sending) return usage();

  if (!loadConfiguration(B_VORNLINK)) return failure("cannot load the configuration");
  logStream = stderr;
  if (debug >= 0) debugLevel = debug;

  const HostEntry *host = CHECK_REAL(systemArg.c_str());
  if (host == nullptr) return failure("unknown system \"" + systemArg + "\"");
  const char *system = host->hostname;

  const char gradeChar = grade.empty() ? node.firstGrade : grade[0];
  if (grade.size() > 1 || !isalnum(static_cast<unsigned char>(gradeChar)))
    return failure("invalid grade \"" + grade + "\": one of 0-9, A-Z, a-z");
  for (unsigned char c : options)
    if (!isalpha(c) || c == 'c' || c == 'C')
      return failure("invalid options \"" + options + "\": letters other than c and C");
  if (options.size() + 2 > OPTIONS_LIMIT) return failure("options \"" + options + "\" too long");
  if (user.empty()) user = loginName();
  if (!validField(user, NAME_LIMIT)) return failure("invalid user name \"" + user + "\"");

  // The local side's name is absolute: the daemon runs in the spool
  // directory.
  std::string local = Normalize((sending ? from : to).c_str());
  // A destination written with a trailing '/' names a directory.
  if (!sending && !to.empty() && to.back() == '/' && !local.empty() && local.back() != '/') local += '/';
  const std::string &remotePath = sending ? to : from;
  if (local.empty() || !validField(local, NAME_LIMIT))
    return failure("invalid local name \"" + (sending ? from : to) + "\"");
  if (!validField(remotePath, NAME_LIMIT)) return failure("invalid remote name \"" + remotePath + "\"");

  SpoolJob job(system, gradeChar);
  std::string line;
  if (sending) {
    const int in = open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return failure("cannot read " + local + ": " + strerror(errno));
    struct stat info;
    if (fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
      close(in);
      return failure(local + " is not a regular file");
    }
    std::string dataName = DIRECT_DATA_NAME;
    if (!direct) {
      // Under this node's name, as vornx names its data: a neighbour cannot
      // send a file of that name (the receiving side refuses it).
      dataName = job.addData(in, node.nodename != nullptr ? node.nodename : "");
      close(in);
      if (dataName.empty()) return failure(job.message());
    } else {
      close(in);
    }
    char mode[16];
    snprintf(mode, sizeof mode, "0%o", static_cast<unsigned>(info.st_mode & 07777));
    line = "S " + local + " " + remotePath + " " + user + " -" + options + (direct ? "c" : "C") + " " +
           dataName + " " + mode;
  } else {
    line = "R " + remotePath + " " + local + " " + user + " -" + options;
  }
  job.addRequest(line);
  std::string workName;
  if (!job.commit(workName)) return failure("cannot write a work file: " + job.message());
  printf("%s %s for %s: %s\n", workName.c_str(), sending ? "send" : "fetch", system, line.c_str());
  return 0;
}
