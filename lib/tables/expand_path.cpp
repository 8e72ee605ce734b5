/*
 * Turns a path as written into a full one: backslashes become slashes, a missing extension is
 * added, and then an absolute path is kept while others are joined to a home or current directory.
 * The work is done on a copy that is stored only after the length check, so a failure leaves the
 * caller's path as it was.
 */
#include "tables/expand_path.h"

#include <unistd.h>

#include <cerrno>

#include "log/fatal.h"
#include "files/files.h"
#include "log/log.h"
#include "support/string_util.h"
#include "tables/users.h"

namespace {

void forwardSlashes(std::string &text) {
  for (char &c : text)
    if (c == '\\') c = '/';
}

bool fits(const std::string &path, const std::string &original) {
  if (path.size() <= MAX_PATH_LENGTH) return true;
  printmsg(0, "expand_path: Path too long: %s", visibleText(original).c_str());
  return false;
}

}  // namespace

bool expand_path(std::string &path, const char *current, const char *home, const char *extension) {
  std::string work = path;
  forwardSlashes(work);

  // With extension "txt", "mail/x" becomes "mail/x.txt", while "mail/x.c" and a bare "~user" stay
  // as they are.
  if (extension != nullptr) {
    const size_t slash = work.rfind('/');
    const std::string last = slash == std::string::npos ? work : work.substr(slash + 1);
    if (last.find('.') == std::string::npos && (last.empty() || last[0] != '~')) {
      work += '.';
      work += extension;
    }
  }

  if (isAbsolutePath(work)) {
    // No drive is put in front: Linux paths have none.
    if (work.find("..") != std::string::npos) {
      const std::string full = Normalize(work.c_str());
      // An empty result from Normalize is reported as a name that is too long.
      if (full.empty()) {
        errno = ENAMETOOLONG;
        PRINTERR(work.c_str());
        return false;
      }
      work = full;
    }
    if (!fits(work, path)) return false;
    path = work;
    return true;
  }

  std::string base;
  std::string rest;
  if (!work.empty() && work[0] == '~') {
    const size_t slash = work.find('/');
    // "~user/x" splits into user "user" and rest "x"; "~/x" has an empty user and takes home.
    const std::string user = work.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    rest = slash == std::string::npos ? std::string() : work.substr(slash + 1);
    if (user.empty()) {
      base = home != nullptr ? home : "";
    } else {
      const UserEntry *entry = checkuser(user.c_str());
      if (entry == nullptr) {
        printmsg(0, "expand_path: User \"%s\" is invalid", visibleText(user).c_str());
        return false;
      }
      base = entry->homeDirectory != nullptr ? entry->homeDirectory : "";
    }
  } else {
    rest = work;
    // The caller's directory comes first, then currentDirectory if set, then the process's working
    // directory.
    if (current != nullptr) {
      base = current;
    } else if (!currentDirectory.empty()) {
      base = currentDirectory;
    } else {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd) == nullptr) {
        PRINTERR("expand_path");
        return false;
      }
      base = cwd;
    }
  }

  // The base keeps its case: names on Linux are case-sensitive.
  forwardSlashes(base);
  if (base.empty() || base.back() != '/') base += '/';
  work = base + rest;
  if (!fits(work, path)) return false;
  path = work;
  return true;
}
