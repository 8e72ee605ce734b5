// The work scan's place in a session: the work file it opened, the grade
// it skipped, and the directory search it continues.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

#include "files/files.h"

struct DirSearch;

struct WorkScan {
  FilePtr workFile;          // opened by scandir, read and closed by the transfer steps
  std::string workFileName;  // its name
  uid_t workFileOwner = 0;   // its owner, group and mode as opened: whose
  gid_t workFileGroup = 0;   // request it is (a rewritten work file keeps
  mode_t workFileMode = 0;   // them)
  // Work files passed over in this conversation (unreadable, not a regular
  // file): reported once, not again at every scan.
  std::set<std::string> skipped;
  char bestGrade = 'A';  // lowest grade skipped by the scan; 0x7F none

  // The open directory search and the system it belongs to.
  DirSearch *search = nullptr;
  std::string searchSystem;
  std::string searchDirectory;

  WorkScan() = default;
  WorkScan(const WorkScan &) = delete;
  WorkScan &operator=(const WorkScan &) = delete;
  ~WorkScan();  // ends an open search
};
