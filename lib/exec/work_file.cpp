/*
 * Reads the request lines of work files and finds, opens, reads and removes the data files they
 * name. Listing works on path strings: queuedDataFiles reads each work file of a system and maps
 * its spooled sends with spoolFilePath. Opening and removing go through dataFileDirectory instead,
 * which checks and maps the name and opens its directory beneath the spool; the file is then
 * reached relative to that descriptor, so its path is not resolved a second time. Both ways need
 * the configuration loaded for the spool directory.
 */
#include "exec/work_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "config/config_file.h"
#include "log/log.h"
#include "tables/spool_names.h"

bool parseWorkLine(const std::string &line, WorkRequest &request) {
  std::istringstream words(line);
  std::string verb;
  if (!(words >> verb)) return false;
  // Clears what a reused request held from an earlier line; a blank line returns before this and
  // leaves it untouched.
  request = WorkRequest{};
  request.text = line;
  request.verb = verb.size() == 1 ? verb[0] : '?';
  // Fields are taken by position and missing ones stay empty. "S /tmp/a b ann - D.0 0644" gives
  // source /tmp/a, destination b, user ann, options "-", and then dataFile D.0 and mode 0644.
  words >> request.source >> request.destination >> request.user >> request.options;
  if (request.verb == 'S') words >> request.dataFile >> request.mode;
  return true;
}

bool readWorkFile(const std::string &path, std::vector<WorkRequest> &requests) {
  FILE *file = fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  requests.clear();
  char *line = nullptr;
  size_t room = 0;
  ssize_t got;
  // getline returns -1 at the end and on an error alike; ferror below tells them apart. After a
  // read error the requests gathered so far stay in the vector although the result is false.
  while ((got = getline(&line, &room, file)) >= 0) {
    std::string text(line, static_cast<size_t>(got));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    WorkRequest request;
    if (parseWorkLine(text, request)) requests.push_back(request);
  }
  free(line);
  const bool good = ferror(file) == 0;
  fclose(file);
  return good;
}

std::string spoolFilePath(const std::string &system, const std::string &spoolName) {
  // The name mapping takes a name with a '/' for a path, kept as it is
  // ("../x" included): that is no name of the system's queue.
  if (spoolName.find('/') != std::string::npos) return {};
  QuietLog quiet;
  std::string local;
  if (!importPath(local, spoolName.c_str(), system.c_str())) return {};
  return std::string(node.spooldir != nullptr ? node.spooldir : ".") + "/" + local;
}

std::set<std::string> queuedDataFiles(const std::string &system) {
  std::set<std::string> files;
  const std::string directory =
      std::string(node.spooldir != nullptr ? node.spooldir : ".") + "/" + system.substr(0, 8) + "/C";
  DIR *dir = opendir(directory.c_str());
  // A system without a queue directory looks the same to the caller as one with nothing queued.
  if (dir == nullptr) return files;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = directory + "/" + entry->d_name;
    struct stat info;
    // lstat keeps a symbolic link from passing as the file it leads to; an entry that vanished
    // since readdir is skipped too.
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    std::vector<WorkRequest> requests;
    if (!readWorkFile(path, requests)) continue;
    for (const WorkRequest &request : requests) {
      // spooled() drops fetches and "D.0" sends, which have no data file in the queue.
      if (!request.spooled() || !plainDataFileName(request.dataFile)) continue;
      const std::string data = spoolFilePath(system, request.dataFile);
      if (!data.empty()) files.insert(data);
    }
  }
  closedir(dir);
  return files;
}

bool plainDataFileName(std::string_view name) {
  // The length test comes first so that name[2] exists: "D." is refused for its length, "D..x" for
  // its second dot.
  if (name.size() < 3 || name.compare(0, 2, "D.") != 0 || name[2] == '.') return false;
  // The range shuts out blanks, control characters and bytes above 127, whether char is signed
  // (negative, below '#') or not (above 'z').
  for (const char c : name.substr(2))
    if (c < '#' || c > 'z' || c == '/' || c == '\\') return false;
  return true;
}

const char *dataFileProblem(DataFileCheck check) {
  switch (check) {
    case DataFileCheck::opened:
      return "opened";
    case DataFileCheck::notSpoolName:
      return "not a data file name of the queue";
    case DataFileCheck::missing:
      return "missing";
    case DataFileCheck::notRegular:
      return "not a regular file";
    case DataFileCheck::symbolicLink:
      return "a symbolic link";
    case DataFileCheck::otherOwner:
      return "owned by another user than the work file";
    case DataFileCheck::unreadable:
      return "unreadable";
  }
  return "unreadable";
}

namespace {

// The directory of a data file beneath the spool directory, opened without
// following links, and the file's name in it.
DataFileCheck dataFileDirectory(const std::string &system, const std::string &dataFile, UniqueFd &directory,
                                std::string &leaf, std::string &local) {
  if (!plainDataFileName(dataFile)) return DataFileCheck::notSpoolName;
  {
    QuietLog quiet;
    if (!importPath(local, dataFile.c_str(), system.c_str())) return DataFileCheck::notSpoolName;
  }
  const size_t slash = local.rfind('/');
  // The mapped path must be relative and have both a directory and a leaf: "a/b" splits into "a"
  // and "b", while "b", "/a/b" and "a/" are refused.
  if (local.empty() || local[0] == '/' || slash == std::string::npos || slash + 1 >= local.size())
    return DataFileCheck::notSpoolName;
  leaf = local.substr(slash + 1);
  const UniqueFd spool = openDirectory(node.spooldir != nullptr ? node.spooldir : ".");
  if (!spool.valid()) return errno == ENOENT ? DataFileCheck::missing : DataFileCheck::unreadable;
  BeneathResult walk =
      openBeneath(spool.get(), std::string_view(local).substr(0, slash), MissingDirectories::Fail);
  if (walk.error != 0 || !walk.missing.empty()) {
    errno = walk.error;
    if (walk.error == ELOOP) return DataFileCheck::symbolicLink;
    if (walk.error == ENOENT) return DataFileCheck::missing;
    if (walk.error == ENOTDIR) return DataFileCheck::notRegular;
    return DataFileCheck::unreadable;
  }
  directory = std::move(walk.directory);
  return DataFileCheck::opened;
}

}  // namespace

DataFileCheck openDataFile(const std::string &system, const std::string &dataFile, uid_t owner, UniqueFd &fd,
                           struct stat &info, std::string &local) {
  // Emptied first and filled at the very end, so after any failure the caller holds no descriptor.
  fd.reset();
  UniqueFd directory;
  std::string leaf;
  const DataFileCheck found = dataFileDirectory(system, dataFile, directory, leaf, local);
  if (found != DataFileCheck::opened) return found;
  // Not blocking: a pipe put where a file was expected must not hold the
  // caller.
  UniqueFd file(
      openat(directory.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) {
    // Kept aside because the fstatat below may overwrite errno, which the caller is to see as
    // openat left it.
    const int error = errno;
    struct stat link;
    if (error == ELOOP ||
        (fstatat(directory.get(), leaf.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))) {
      errno = error;
      return DataFileCheck::symbolicLink;
    }
    errno = error;
    return error == ENOENT ? DataFileCheck::missing : DataFileCheck::unreadable;
  }
  // Type and owner are taken from the open descriptor, not the name, so they hold for the very
  // file that will be read even if the name is replaced meanwhile.
  if (fstat(file.get(), &info) != 0) return DataFileCheck::unreadable;
  if (!S_ISREG(info.st_mode)) return DataFileCheck::notRegular;
  if (info.st_uid != owner) return DataFileCheck::otherOwner;
  // Once the file is known to be regular, the non-blocking flag has done its work and is taken
  // off, leaving the other flags as they were.
  const int flags = fcntl(file.get(), F_GETFL);
  if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return DataFileCheck::unreadable;
  fd = std::move(file);
  return DataFileCheck::opened;
}

bool removeDataFile(const std::string &system, const std::string &dataFile, uid_t owner) {
  UniqueFd directory;
  std::string leaf;
  std::string local;
  const DataFileCheck found = dataFileDirectory(system, dataFile, directory, leaf, local);
  if (found != DataFileCheck::opened) {
    // A refused name involves no failed system call that would set errno, so it is set here.
    if (found == DataFileCheck::notSpoolName) errno = EINVAL;
    return false;
  }
  struct stat info;
  // Not following links means a link's own owner is compared, matching unlinkat below, which
  // removes the link itself.
  if (fstatat(directory.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (info.st_uid != owner) {
    errno = EPERM;
    return false;
  }
  return unlinkat(directory.get(), leaf.c_str(), 0) == 0;
}

bool readQueuedDataFile(const std::string &system, const std::string &dataFile, uid_t owner, size_t limit,
                        std::string &text) {
  UniqueFd fd;
  struct stat info;
  std::string local;
  if (openDataFile(system, dataFile, owner, fd, info, local) != DataFileCheck::opened) return false;
  // Refuses a file already too large before reading any of it, with text unchanged. Exactly limit
  // bytes still pass.
  if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > limit) return false;
  text.clear();
  char block[4096];
  for (;;) {
    const ssize_t got = read(fd.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    text.append(block, static_cast<size_t>(got));
    // Checked again while reading, since the file may have grown after its size was taken; text
    // then holds the part read so far.
    if (text.size() > limit) return false;
  }
}
