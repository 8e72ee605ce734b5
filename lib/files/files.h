// Files, paths and directories. Paths use '/' throughout; no path may be
// longer than MAX_PATH_LENGTH characters.
#pragma once

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "support/path_limit.h"
#include "support/temp_file.h"
#include "support/write_all.h"

// The configuration the file helpers follow, set when the configuration is
// applied: "multitask" (wait for a file another process holds), "undelete"
// (removal without reporting), the temporary directory ("tempdir"), and
// the spool and public directories ("spooldir", "pubdir").
struct FileSettings {
  bool multitask = false;
  bool undelete = false;
  const char *tempdir = nullptr;
  const char *spooldir = nullptr;
  const char *pubdir = nullptr;
};
void setFileSettings(const FileSettings &settings);
const FileSettings &fileSettings();

struct FileCloser {
  void operator()(FILE *f) const {
    if (f != nullptr) fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Open flags beyond the C mode string.
enum : unsigned {
  OPEN_NOFOLLOW = 1,
  OPEN_EXCLUSIVE = 2,
  OPEN_PRIVATE = 4,  // created with mode 0600
  OPEN_LOG = 8,      // created with mode 0640: logs and the transfer log
};

// The working directory as last recorded by changedir, PushDir or PopDir;
// empty until the first of them runs.
extern std::string currentDirectory;

// Opens a file with a C mode ("r", "w", "a", "+", "b"); creates missing
// directories when writing and, under "multitask", retries a file another
// process holds (EBUSY, ETXTBSY, EAGAIN); any other failure is final.
FilePtr openFile(const char *name, const char *mode, unsigned flags = 0);
// Opens the file a configuration variable names; null with errno ENOENT
// when the variable is not set. The caller reports the failure.
FilePtr openConfigured(const char *name, const char *mode);
// Makes the directory and its missing parents. A directory made below the
// spool directory (outside the public directory) gets mode 02775 whatever
// the umask: the queue is shared by the spool's group (programs that queue
// for other users run with that group's rights), and new files there take
// the group.
int makeDirectory(const char *path);
// The mode of the spool's own directories.
inline constexpr unsigned SPOOL_DIRECTORY_MODE = 02775;
int renameFile(const char *oldName, const char *newName);
// Absolute form with '/' separators, "." and ".." resolved textually; a
// relative path lies in currentDirectory (the process's working directory
// while that is empty). An over-long path or result (more than
// MAX_PATH_LENGTH characters) is reported and returned empty; a null or
// empty path is a programming error (bugout).
std::string Normalize(const char *path);
int changedir(const char *path);
void PushDir(const char *path);
void PopDir();
int pushDepth();
std::string makeFileName(const char *directory, const char *name);
// A temporary file name in "tempdir"; the file is created empty (mode 0600)
// so that no other process can take the same name. Empty on failure
// (reported).
std::string makeTempName(const char *extension);
// The same in a directory of the caller's choice.
std::string makeTempNameIn(const char *directory, const char *extension);
// Modification time, or -1 (size set to 0) when the file cannot be examined.
time_t stater(const char *name, long *size);

// Removes a file. 0 when removed; otherwise the errno value, with errno
// set to ENOENT (no such file), EACCES (not allowed) or EIO (reported).
int removeFile(const char *name, const char *file, int line);
#define REMOVE_FILE(name) removeFile((name), __FILE__, __LINE__)
