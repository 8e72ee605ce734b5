/*
 * Fetches a file's modification time and, when size is not null, its size; a failure is logged and
 * gives -1 and size 0.
 */
#include <sys/stat.h>

#include <ctime>

#include "files.h"
#include "logger.h"

time_t stater(const char *name, long *size) {
  struct stat st;
  if (stat(name, &st) != 0) {
    printmsg(0, "cannot stat %s", name);
    PRINTERR(name);
    if (size != nullptr) *size = 0;
    return -1;
  }
  char when[32];
  if (ctime_r(&st.st_mtime, when) == nullptr) when[0] = '\0';
  printmsg(5, "stater: \"%s\" is %ld bytes; updated %.24s", name, static_cast<long>(st.st_size), when);
  if (size != nullptr) *size = static_cast<long>(st.st_size);
  return st.st_mtime;
}
