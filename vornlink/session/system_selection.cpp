// System selection: the SYSTEMS file read forward, one entry at a time, and
// the decision whether to call each system now.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "session/system_selection.h"
#include "log/fatal.h"
#include "session/session.h"
#include "session/call_windows.h"
#include "config/config_file.h"
#include "session/session_stats.h"
#include "tables/spool_names.h"
#include "log/log.h"
#include "transfer/work_scan.h"
#include "tables/permissions.h"
#include "support/string_util.h"

std::string protocolList;

namespace {

constexpr size_t systemsLineLimit = 4095;  // characters of one SYSTEMS line
constexpr size_t systemsFieldLimit = 60;
constexpr time_t neverAttempted = 630720000;  // 27 December 1989

FilePtr systemsFile;

// The next SYSTEMS line that is neither empty nor a comment, without its
// trailing white space; false at the end of the file.
bool nextSystemsLine(std::string &line) {
  char *text = nullptr;
  size_t room = 0;
  for (;;) {
    const ssize_t got = getline(&text, &room, systemsFile.get());
    if (got < 0) {
      free(text);
      return false;
    }
    line.assign(text, static_cast<size_t>(got));
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    free(text);
    if (line.size() > systemsLineLimit) {
      printmsg(0, "getsystem: SYSTEMS line longer than %zu characters truncated: %.32s...", systemsLineLimit,
               line.c_str());
      line.resize(systemsLineLimit);
      while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    }
    return true;
  }
}

}  // namespace

bool openSystemsFile() {
  const char *name = node.systems != nullptr ? node.systems : "systems";
  systemsFile = openFile(name, "r");
  if (!systemsFile) {
    PRINTERR(name);
    return false;
  }
  return true;
}

void closeSystemsFile() { systemsFile.reset(); }

char getsystem(char callGrade, const char *systemToCall) {
  if (!systemsFile) {
    printmsg(0, "getsystem: SYSTEMS file is not open");
    BUGOUT();
  }
  std::string line;
  if (!nextSystemsLine(line)) return 'T';

  printmsg(8, "sysline=\"%s\"", line.c_str());
  systemFields = splitArgs(line);
  if (systemFields.size() > systemsFieldLimit) {
    printmsg(0, "getsystem: Too many fields for %s, only %zu used", systemFields[0].c_str(),
             systemsFieldLimit);
    systemFields.resize(systemsFieldLimit);
  }
  if (systemFields.size() < 6) {
    printmsg(0, "getsystem:  Invalid system entry for %s (missing dial script)",
             systemFields.empty() ? "" : systemFields[0].c_str());
    return 'B';
  }

  protocolList = systemFields[5];
  remoteName = systemFields[0];
  printmsg(2, "remote=%s, when=%s, device=%s, phone=%s, protocol=%s", remoteName.c_str(),
           systemFields[1].c_str(), systemFields[2].c_str(), systemFields[4].c_str(),
           systemFields[5].c_str());

  currentHost = CHECK_REAL(remoteName.c_str());
  if (currentHost == nullptr) {
    printmsg(0, "getsystem: Internal lookup error for system %s", remoteName.c_str());
    BUGOUT();
  }

  char decision;
  const char *wanted = systemToCall != nullptr ? systemToCall : "any";
  if (currentHost->stats.status == HostStatusCode::calledThisRun) {
    decision = 'B';
  } else if (strcmp(wanted, "all") == 0 || remoteName == wanted) {
    decision = 'C';
  } else if (strcmp(wanted, "any") != 0) {
    decision = 'B';
  } else {
    const char window = checktime(systemFields[1].c_str());
    char scanGrade = callGrade;
    if (window != 0 && gradeAbove(scanGrade, window)) scanGrade = window;
    scandir(nullptr, 0);
    if (scandir(remoteName.c_str(), scanGrade) == 'e')
      decision = window != 0 ? 'C' : 'D';
    else
      decision = 'B';
  }

  // The conversation scans afresh.
  scandir(nullptr, 0);

  if (decision == 'C') {
    currentSecurity = GetSecurity(currentHost);
    if (currentSecurity == nullptr) {
      printmsg(0, "getsystem: system \"%s\" not defined in PERMISSIONS file", currentHost->hostname);
      decision = 'B';
    } else {
      sessionStats = HostStats{};
    }
  }
  return decision;
}

bool callPermitted(char grade) {
  const std::string window = systemFields.size() > 1 ? systemFields[1] : std::string();
  if (grade == 0 && window == "Never") {
    currentHost->stats.status = HostStatusCode::wrongTime;
    return false;
  }
  if (grade != 0) return true;
  if (!protocolList.empty() && protocolList[0] == '*' && currentHost->stats.lastAttempt <= neverAttempted)
    return true;
  currentHost->stats.status = HostStatusCode::wrongTime;
  currentHost->stats.lastAttempt = static_cast<int32_t>(time(nullptr));
  return false;
}
