// The work scan: a system's queued work files, by grade.
#include "transfer/work_scan.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "config/config_file.h"
#include "files/dir_listing.h"
#include "log/log.h"
#include "session/session.h"
#include "tables/spool_names.h"

namespace {

// Picks a system's queued work files one per call and tells the dispatcher what comes next. The
// open directory search lives in session.scan, so repeated scandir calls for one system go on
// where the last one stopped. Files above the allowed grade are passed over, and the lowest grade
// among them is kept in bestGrade, which nextGrade turns into the grade of the following pass.
// scanForWork runs the same search but leaves out work files held in xfer.keptFiles.
constexpr char noGrade = 0x7F;

void endSearch(WorkScan &scan) {
  if (scan.search != nullptr) ndir::closedir(scan.search);
  scan.search = nullptr;
  scan.searchSystem.clear();
}

}  // namespace

WorkScan::~WorkScan() { endSearch(*this); }

char workFileGrade(const char *fileName, const char *system) {
  std::string transferName;
  if (!exportpath(transferName, fileName, system)) return noGrade;
  // The grade follows two leading characters and at most eight of the system name: index 7 for
  // "alpha", index 10 for names of eight or more characters.
  const size_t position = std::min<size_t>(strlen(system), 8) + 2;
  if (position >= transferName.size()) return noGrade;
  return transferName[position];
}

ConversationState scandir(Session &session, const char *system, char grade) {
  WorkScan &scan = session.scan;
  scan.workFile.reset();

  // A search already open for this system is continued; another system, a null one or a finished
  // search starts from the beginning.
  if (system == nullptr || scan.search == nullptr || scan.searchSystem != system) {
    endSearch(scan);
    if (system == nullptr) return ConversationState::OfferHangUp;

    char directory[MAX_PATH_LENGTH + 16];
    snprintf(directory, sizeof directory, "%s/%.8s/C", node.spooldir != nullptr ? node.spooldir : ".",
             system);
    scan.searchDirectory = directory;
    scan.search = ndir::opendir(directory, "*.*");
    if (scan.search == nullptr) {
      printmsg(2, "scandir: couldn't opendir() %s", directory);
      return ConversationState::OfferHangUp;
    }
    scan.searchSystem = system;
  }

  while (const DirEntry *entry = ndir::readdir(scan.search)) {
    const std::string name = scan.searchDirectory + "/" + entry->d_name;
    const char fileGrade = workFileGrade(name.c_str(), system);
    if (gradeAbove(fileGrade, grade)) {
      printmsg(5, "scandir: skipped \"%s\" (grade %c not met)", name.c_str(), grade);
      // With grade C allowed, files of grades T and N are skipped and N is kept. A name that does
      // not decode has grade 0x7F, which is not below any starting value, so it is passed over
      // without a trace here.
      if (static_cast<unsigned char>(fileGrade) < static_cast<unsigned char>(scan.bestGrade)) {
        printmsg(5, "scandir: Previous best grade = %c, new best = %c", scan.bestGrade, fileGrade);
        scan.bestGrade = fileGrade;
      }
      continue;
    }
    scan.workFile = openFile(name.c_str(), "r", OPEN_NOFOLLOW);
    if (!scan.workFile) {
      printmsg(0, "scandir: open failed for %s", name.c_str());
      endSearch(scan);
      return ConversationState::Abort;
    }
    scan.workFileName = name;
    printmsg(5, "scandir: matched \"%s\"", name.c_str());
    return ConversationState::NextRequest;
  }

  printmsg(5, "scandir: \"%s\" not matched", scan.searchDirectory.c_str());
  // Closed so that the pass for the next grade reads the directory from its start and meets the
  // files skipped in this one.
  endSearch(scan);
  return ConversationState::NextGrade;
}

void resetBestGrade(Session &session) { session.scan.bestGrade = noGrade; }

char nextGrade(Session &session, char limit) {
  const char grade = session.scan.bestGrade;
  // Cleared after the copy was taken, so that the next pass gathers its own lowest skipped grade.
  resetBestGrade(session);
  // Also covers the case that nothing was skipped: 0x7F lies above every letter or digit used as a
  // limit.
  if (gradeAbove(grade, limit)) return 0;
  printmsg(1, "nextGrade: Processing grade %c call files", grade);
  return grade;
}

bool workFileKept(const Session &session, const std::string &name) {
  return session.xfer.keptFiles.count(name) != 0;
}

ConversationState scanForWork(Session &session, const char *system, char grade) {
  // Each round moves the directory search one file on, so kept files cannot hold the loop forever.
  for (;;) {
    const ConversationState answer = scandir(session, system, grade);
    if (answer != ConversationState::NextRequest || !workFileKept(session, session.scan.workFileName))
      return answer;
    printmsg(5, "scanForWork: %s was kept back in this conversation, skipped",
             session.scan.workFileName.c_str());
    session.scan.workFile.reset();
  }
}

// A null system makes scandir return before it looks at the grade, so the 0 has no effect.
void resetScan(Session &session) { (void)scandir(session, nullptr, 0); }
