// Call priority on nice values. See prty.h.
#include "modem/call_priority.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "log/fatal.h"
#include "log/log.h"

namespace {

// Moves the whole process to a nice value derived from a priority class and delta, and later back
// again. setPrty remembers the value it found, prtyNiceValue does the arithmetic and
// setProcessNice applies the result thread by thread; resetPrty restores the remembered value and
// does nothing if none was saved.
int savedNice = 0;
bool prioritySaved = false;

// Sets the nice value of every thread of the process (Linux keeps one per
// thread). 0, or the error of the first thread that refused.
int setProcessNice(int nice) {
  int error = 0;
  DIR *tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return setpriority(PRIO_PROCESS, 0, nice) == 0 ? 0 : errno;
  while (const dirent *entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const id_t tid = static_cast<id_t>(strtol(entry->d_name, nullptr, 10));
    // ESRCH is ignored because a thread may end between being listed and being changed.
    if (setpriority(PRIO_PROCESS, tid, nice) != 0 && error == 0 && errno != ESRCH) error = errno;
  }
  closedir(tasks);
  return error;
}

}  // namespace

bool prtyNiceValue(int priorityClass, int delta, int current, int &nice) {
  int base;
  switch (priorityClass) {
    case 0:
      base = current;
      break;
    case 1:
      base = 19;
      break;
    case 2:
      base = 0;
      break;
    case 3:
      base = -15;
      break;
    case 4:
      base = -5;
      break;
    default:
      return false;
  }
  if (delta < -31 || delta > 31) return false;
  // Class 4 with delta 31 gives -5 - 10 = -15; class 3 would give -25 and is held at -20.
  nice = base - delta * 10 / 31;
  if (nice < -20) nice = -20;
  if (nice > 19) nice = 19;
  return true;
}

void setPrty(int priorityClass, int levelValue) {
  // 999 is "not given": neither given leaves the priority as it is; a
  // delta alone moves it from where it is.
  if (priorityClass == 999 && levelValue == 999) return;
  const int pclass = priorityClass == 999 ? 0 : priorityClass;
  const int delta = levelValue == 999 ? 0 : levelValue - 31;

  errno = 0;
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  if (current == -1 && errno != 0) {
    REPORT_API_ERROR("getpriority", errno);
    BUGOUT();
  }
  if (!prioritySaved) {
    savedNice = current;
    prioritySaved = true;
  }

  int nice = 0;
  const bool valid = prtyNiceValue(pclass, delta, current, nice);
  if (valid && nice == current) return;
  const int rc = valid ? setProcessNice(nice) : EINVAL;
  if (rc == EPERM || rc == EACCES) {
    // An account other than root may lower its priority but not raise it:
    // the call runs at the priority it has.
    printmsg(2, "setPrty: this account may not raise its priority to nice %d; it stays at %d", nice, current);
    return;
  }
  if (rc != 0) {
    printmsg(0, "setPrty: Unable to set priority %hu,%hu for task", static_cast<unsigned short>(pclass),
             static_cast<unsigned short>(delta));
    REPORT_API_ERROR("setpriority", rc);
  }
}

void resetPrty() {
  if (!prioritySaved) return;
  const int rc = setProcessNice(savedNice);
  if (rc == EPERM || rc == EACCES)
    printmsg(2, "resetPrty: this account may not raise its priority back to nice %d", savedNice);
  else if (rc != 0)
    REPORT_API_ERROR("setpriority", rc);
  prioritySaved = false;
}
