// System selection from the SYSTEMS file and the scan of a system's queued
// work files by grade.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "session/call_windows.h"
#include "config/config_file.h"
#include "run/command_line.h"
#include "session/session_stats.h"
#include "session/handshake.h"
#include "tables/spool_names.h"
#include "log/log.h"
#include "files/dir_listing.h"
#include "tables/permissions.h"
#include "support/string_util.h"

std::string protocolList;
FilePtr workFile;
std::string workFileName;
char bestGrade = 'A';

namespace {

constexpr size_t systemsLineLimit = 4095;  // characters of one SYSTEMS line
constexpr size_t systemsFieldLimit = 60;
constexpr char noGrade = 0x7F;
constexpr time_t neverAttempted = 630720000;  // 27 December 1989

FilePtr systemsFile;

// The open directory search of the work scan and the system it belongs to.
DirSearch *search = nullptr;
std::string searchSystem;
std::string searchDirectory;

bool gradeAbove(char a, char b) { return static_cast<unsigned char>(a) > static_cast<unsigned char>(b); }

void endSearch() {
  if (search != nullptr) ndir::closedir(search);
  search = nullptr;
  searchSystem.clear();
}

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
  const char *name = E_systems != nullptr ? E_systems : "systems";
  systemsFile = openFile(name, "r");
  if (!systemsFile) {
    PRINTERR(name);
    return false;
  }
  return true;
}

void closeSystemsFile() { systemsFile.reset(); }

char getsystem(char callGrade) {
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

char workFileGrade(const char *fileName, const char *system) {
  std::string transferName;
  if (!exportpath(transferName, fileName, system)) return noGrade;
  const size_t position = std::min<size_t>(strlen(system), 8) + 2;
  if (position >= transferName.size()) return noGrade;
  return transferName[position];
}

char scandir(const char *system, char grade) {
  workFile.reset();

  if (system == nullptr || search == nullptr || searchSystem != system) {
    endSearch();
    if (system == nullptr) return 'k';

    char directory[MAX_PATH_LENGTH + 16];
    snprintf(directory, sizeof directory, "%s/%.8s/C", E_spooldir != nullptr ? E_spooldir : ".", system);
    searchDirectory = directory;
    search = ndir::opendir(directory, "*.*");
    if (search == nullptr) {
      printmsg(2, "scandir: couldn't opendir() %s", directory);
      return 'k';
    }
    searchSystem = system;
  }

  while (const DirEntry *entry = ndir::readdir(search)) {
    const std::string name = searchDirectory + "/" + entry->d_name;
    const char fileGrade = workFileGrade(name.c_str(), system);
    if (gradeAbove(fileGrade, grade)) {
      printmsg(5, "scandir: skipped \"%s\" (grade %c not met)", name.c_str(), grade);
      if (static_cast<unsigned char>(fileGrade) < static_cast<unsigned char>(bestGrade)) {
        printmsg(5, "scandir: Previous best grade = %c, new best = %c", bestGrade, fileGrade);
        bestGrade = fileGrade;
      }
      continue;
    }
    workFile = openFile(name.c_str(), "r", OPEN_NOFOLLOW);
    if (!workFile) {
      printmsg(0, "scandir: open failed for %s", name.c_str());
      endSearch();
      return 'u';
    }
    workFileName = name;
    printmsg(5, "scandir: matched \"%s\"", name.c_str());
    return 'e';
  }

  printmsg(5, "scandir: \"%s\" not matched", searchDirectory.c_str());
  endSearch();
  return 'j';
}

void resetBestGrade() { bestGrade = noGrade; }

char nextGrade(char limit) {
  const char grade = bestGrade;
  resetBestGrade();
  if (gradeAbove(grade, limit)) return 0;
  printmsg(1, "nextGrade: Processing grade %c call files", grade);
  return grade;
}
