// The work scan: the work files queued for a system, one at a time, of the
// grades a conversation may send.
#pragma once

#include <string>

#include "files/files.h"

// The work file opened by scandir, read and closed by the transfer steps,
// and its name.
extern FilePtr workFile;
extern std::string workFileName;
extern char bestGrade;  // lowest grade skipped by the scan; 0x7F none

// Grades compare as unsigned characters: '0' < 'A' < 'a'.
inline bool gradeAbove(char a, char b) {
  return static_cast<unsigned char>(a) > static_cast<unsigned char>(b);
}

// 'e' a work file is open, 'j' no further work file meets the grade, 'k' no
// work directory (or the scan was only reset: system nullptr), 'u' a work
// file could not be opened.
char scandir(const char *system, char grade);
// The grade letter of a work file (its local name), or 0x7F when the name
// does not decode.
char workFileGrade(const char *fileName, const char *system);
void resetBestGrade();
// The next grade to scan, or 0 when none is left within the limit.
char nextGrade(char gradeLimit);

// True when the work file was kept back in this conversation after a
// failed copy ("CN"): the scan skips it until the next conversation.
bool workFileKept(const std::string &name);
// The work scan (scandir) without the work files kept back in this
// conversation, so that a request the remote cannot store is not offered
// again and again.
char scanForWork(const char *system, char grade);
