// The work scan's place in a session: the work file it opened, the grade
// it skipped, and the directory search it continues.
#pragma once

#include <string>

#include "files/files.h"

struct DirSearch;

struct WorkScan {
  FilePtr workFile;          // opened by scandir, read and closed by the transfer steps
  std::string workFileName;  // its name
  char bestGrade = 'A';      // lowest grade skipped by the scan; 0x7F none

  // The open directory search and the system it belongs to.
  DirSearch *search = nullptr;
  std::string searchSystem;
  std::string searchDirectory;

  WorkScan() = default;
  WorkScan(const WorkScan &) = delete;
  WorkScan &operator=(const WorkScan &) = delete;
  ~WorkScan();  // ends an open search
};
