/*
 * Reads a file's size and modification time with one stat call, which follows symbolic links, logs
 * either outcome and lets callers pass a null size.
 */
#include <sys/stat.h>

#include <ctime>

#include "log/fatal.h"
#include "support/dates.h"
#include "files/files.h"
#include "log/log.h"

time_t stater(const char *name, long *size) {
  struct stat st;
  if (stat(name, &st) != 0) {
    printmsg(0, "cannot stat %s", name);
    PRINTERR(name);
    if (size != nullptr) *size = 0;
    return -1;
  }
  printmsg(5, "stater: \"%s\" is %ld bytes; updated %.24s", name, static_cast<long>(st.st_size),
           asctimeLocal(st.st_mtime).c_str());
  if (size != nullptr) *size = static_cast<long>(st.st_size);
  return st.st_mtime;
}
