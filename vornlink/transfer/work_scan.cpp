// The work scan: a system's queued work files, by grade.
#include "transfer/work_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config_file.h"
#include "files/dir_listing.h"
#include "log/log.h"
#include "session/session.h"
#include "tables/spool_names.h"

namespace {

// Sorts above every ASCII letter and digit, so an undecodable name exceeds any such grade, and as
// bestGrade it means that no higher grade was seen.
constexpr char noGrade = 0x7F;

// Opens a work file for reading: a regular file, no symbolic link followed,
// without blocking on a pipe. Null with the reason set when it cannot be.
FilePtr openWorkFile(const std::string &name, struct stat &info, std::string &reason) {
  const int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    reason = errno == ELOOP ? "a symbolic link" : strerror(errno);
    return nullptr;
  }
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    reason = S_ISDIR(info.st_mode) ? "a directory" : "not a regular file";
    close(fd);
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  // Non-blocking mode was only for the open and is cleared before reading. On success the stream
  // owns the descriptor; on failure it is closed here, after errno was turned into the reason.
  FILE *file = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, "r") : nullptr;
  if (file == nullptr) {
    reason = strerror(errno);
    close(fd);
  }
  return FilePtr(file);
}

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
  // The grade follows two leading characters and at most eight of the system name: for "abc" it is
  // at index 5, for a name of nine letters at index 10.
  const size_t position = std::min<size_t>(strlen(system), 8) + 2;
  if (position >= transferName.size()) return noGrade;
  return transferName[position];
}

// Each call goes on from the directory entry where the last one stopped, as long as the system is
// the same; the caller repeats it to get file after file.
ConversationState scandir(Session &session, const char *system, char grade) {
  WorkScan &scan = session.scan;
  scan.workFile.reset();

  // The null test comes first because searchSystem must not be compared with a null pointer.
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
    // Files above the wanted grade are not sent, but the lowest of their grades is remembered for
    // nextGrade(). With grade 'A' and files of C, B and N, bestGrade goes from 0x7F to C to B and
    // stays there.
    if (gradeAbove(fileGrade, grade)) {
      printmsg(5, "scandir: skipped \"%s\" (grade %c not met)", name.c_str(), grade);
      if (static_cast<unsigned char>(fileGrade) < static_cast<unsigned char>(scan.bestGrade)) {
        printmsg(5, "scandir: Previous best grade = %c, new best = %c", scan.bestGrade, fileGrade);
        scan.bestGrade = fileGrade;
      }
      continue;
    }
    if (scan.skipped.count(name) != 0) continue;
    // One work file that cannot be read is passed over (once reported in
    // the conversation); the others are still sent.
    struct stat info;
    std::string reason;
    scan.workFile = openWorkFile(name, info, reason);
    if (!scan.workFile) {
      printmsg(0, "scandir: open failed for %s (%s): skipped in this conversation", name.c_str(),
               reason.c_str());
      // Keyed by full path and cleared by beginConversation(), so the file gets its next chance in
      // the next conversation.
      scan.skipped.insert(name);
      continue;
    }
    // The owner and mode come from the opened descriptor, so they belong to the very file that is
    // read, even if the name is replaced meanwhile. The search stays open for the next call.
    scan.workFileName = name;
    scan.workFileOwner = info.st_uid;
    scan.workFileGroup = info.st_gid;
    scan.workFileMode = info.st_mode;
    printmsg(5, "scandir: matched \"%s\"", name.c_str());
    return ConversationState::NextRequest;
  }

  printmsg(5, "scandir: \"%s\" not matched", scan.searchDirectory.c_str());
  // With the search closed, the next call reads the directory from its start, as a pass for
  // another grade needs.
  endSearch(scan);
  return ConversationState::NextGrade;
}

void resetBestGrade(Session &session) { session.scan.bestGrade = noGrade; }

// Uses up what the last pass collected: bestGrade is reset even when the answer is 0, so the next
// pass gathers afresh. With B collected, limit N gives B and limit A gives 0.
char nextGrade(Session &session, char limit) {
  const char grade = session.scan.bestGrade;
  resetBestGrade(session);
  if (gradeAbove(grade, limit)) return 0;
  printmsg(1, "nextGrade: Processing grade %c call files", grade);
  return grade;
}

bool workFileKept(const Session &session, const std::string &name) {
  return session.xfer.keptFiles.count(name) != 0;
}

// The loop ends because scandir() moves on by one entry each time; a kept file is not met twice in
// the same pass.
ConversationState scanForWork(Session &session, const char *system, char grade) {
  for (;;) {
    const ConversationState answer = scandir(session, system, grade);
    if (answer != ConversationState::NextRequest || !workFileKept(session, session.scan.workFileName))
      return answer;
    printmsg(5, "scanForWork: %s was kept back in this conversation, skipped",
             session.scan.workFileName.c_str());
    session.scan.workFile.reset();
  }
}

// A null system makes scandir() close the work file and the search and return before it looks at
// the grade. The skipped files and bestGrade are left as they are.
void resetScan(Session &session) { (void)scandir(session, nullptr, 0); }
