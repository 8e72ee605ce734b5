// The work scan: a system's queued work files, by grade.
#include "transfer/work_scan.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "config/config_file.h"
#include "files/dir_listing.h"
#include "log/log.h"
#include "tables/spool_names.h"
#include "transfer/transfer.h"

FilePtr workFile;
std::string workFileName;
char bestGrade = 'A';

namespace {

constexpr char noGrade = 0x7F;

// The open directory search of the work scan and the system it belongs to.
DirSearch *search = nullptr;
std::string searchSystem;
std::string searchDirectory;

void endSearch() {
  if (search != nullptr) ndir::closedir(search);
  search = nullptr;
  searchSystem.clear();
}

}  // namespace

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
    snprintf(directory, sizeof directory, "%s/%.8s/C", node.spooldir != nullptr ? node.spooldir : ".", system);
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

bool workFileKept(const std::string &name) { return xfer.keptFiles.count(name) != 0; }

char scanForWork(const char *system, char grade) {
  for (;;) {
    const char answer = scandir(system, grade);
    if (answer != 'e' || !workFileKept(workFileName)) return answer;
    printmsg(5, "scanForWork: %s was kept back in this conversation, skipped", workFileName.c_str());
    workFile.reset();
  }
}
