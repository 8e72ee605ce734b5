// Whether any process holds a lock on a file, judged from the kernel's own
// table (/proc/locks) rather than from the file: for a file this process
// cannot open (a lock file or a log another user left, mode 0600), whose
// holder, if any, cannot be asked through a descriptor.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>

// What the kernel's lock table says of a file.
enum class LockProbe { held, free, unknown };

// held: some process holds (or waits for) an flock, POSIX or OFD lock on
// the file; free: none does; unknown: the table cannot be read.
inline LockProbe lockOnFile(const struct stat &info) {
  FILE *table = fopen("/proc/locks", "re");
  if (table == nullptr) return LockProbe::unknown;
  const unsigned wantMajor = major(info.st_dev);
  const unsigned wantMinor = minor(info.st_dev);
  LockProbe answer = LockProbe::free;
  char line[512];
  while (answer == LockProbe::free && fgets(line, sizeof line, table) != nullptr) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the one field
    // with two colons is major:minor (hexadecimal) and the inode.
    char *save = nullptr;
    for (char *word = strtok_r(line, " \t\n", &save); word != nullptr;
         word = strtok_r(nullptr, " \t\n", &save)) {
      const char *first = strchr(word, ':');
      if (first == nullptr || strchr(first + 1, ':') == nullptr) continue;
      unsigned fileMajor = 0;
      unsigned fileMinor = 0;
      unsigned long long inode = 0;
      if (sscanf(word, "%x:%x:%llu", &fileMajor, &fileMinor, &inode) == 3 && fileMajor == wantMajor &&
          fileMinor == wantMinor && inode == static_cast<unsigned long long>(info.st_ino))
        answer = LockProbe::held;
      break;
    }
  }
  if (ferror(table) != 0) answer = LockProbe::unknown;
  fclose(table);
  return answer;
}
