/*
 * Stores what is known of received files as small text records on disk, with no copy in memory
 * between calls. The system picks the directory and a digest of the temporary name picks the file
 * in it; lookup then compares the full name kept inside. Writers build a record under a passing
 * name and rename it into place, so a reader meets the old record or the new one, not a mixture.
 * Pruning deletes a partial file before the record that names it, and partialFiles gathers the
 * paths still named.
 */
#include "tables/received_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config_file.h"
#include "files/files.h"
#include "log/log.h"
#include "support/crc64.h"

namespace {

constexpr size_t recordLimit = 8192;

std::string spoolDirectory() { return node.spooldir != nullptr ? node.spooldir : "."; }

std::string recordsRoot() { return spoolDirectory() + "/.received"; }

std::string recordDirectory(const std::string &system) { return recordsRoot() + "/" + system.substr(0, 8); }

// The record's file name: the temporary name's digest (a name of any
// length and characters fits); the name itself is inside.
std::string recordPath(const std::string &system, const std::string &temp) {
  Crc64 crc;
  crc.update(temp.data(), temp.size());
  char hex[24];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(crc.value()));
  return recordDirectory(system) + "/" + hex;
}

// A record is read back by line position, so a line break inside a value would shift the fields
// after it.
bool oneLine(const std::string &text) { return text.find_first_of("\n\r") == std::string::npos; }

bool readRecordFile(const std::string &path, ReceivedRecord &out) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text(recordLimit, '\0');
  const ssize_t got = read(fd, text.data(), text.size());
  close(fd);
  if (got <= 0) return false;
  text.resize(static_cast<size_t>(got));
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    // Text without a closing newline is not counted as a line, so a record cut short, on disk or
    // at recordLimit, falls below seven lines and is refused.
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 7) return false;
  out = ReceivedRecord{};
  if (lines[0] == "partial")
    out.kind = ReceivedRecord::Kind::partial;
  else if (lines[0] == "delivered")
    out.kind = ReceivedRecord::Kind::delivered;
  else
    return false;
  out.temp = lines[1];
  out.destination = lines[2];
  out.directory = lines[3];
  out.leaf = lines[4];
  out.size = strtoull(lines[5].c_str(), nullptr, 10);
  out.when = static_cast<time_t>(strtoll(lines[6].c_str(), nullptr, 10));
  return true;
}

std::vector<std::string> entries(const std::string &directory) {
  std::vector<std::string> names;
  DIR *dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  // Skips "." and ".." with the other dot names. The passing names made by writeReceivedRecord
  // begin with the digest, so they are listed and pruning can find them.
  while (const dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

void removePartialFile(const ReceivedRecord &record) {
  if (record.kind != ReceivedRecord::Kind::partial || record.directory.empty() || record.leaf.empty()) return;
  const std::string path = record.directory + (record.directory == "/" ? "" : "/") + record.leaf;
  if (unlink(path.c_str()) == 0)
    printmsg(1, "Removed the partial file %s of %s", path.c_str(), record.temp.c_str());
}

}  // namespace

bool recordableTemp(const std::string &temp) {
  if (temp.empty() || temp == "D.0" || temp.size() > 255) return false;
  // The unsigned type matters: bytes of 0x80 and above are accepted, where a signed char would
  // make them negative and fail the test against the blank.
  for (const unsigned char c : temp)
    if (c <= ' ' || c == '/' || c == 0x7f) return false;
  return true;
}

bool findReceivedRecord(const std::string &system, const std::string &temp, ReceivedRecord &out) {
  if (!recordableTemp(temp)) return false;
  ReceivedRecord record;
  // Two names could share a digest, so the stored name decides. The local record keeps out
  // unchanged when the lookup fails.
  if (!readRecordFile(recordPath(system, temp), record) || record.temp != temp) return false;
  out = record;
  return true;
}

bool writeReceivedRecord(const std::string &system, const ReceivedRecord &record) {
  if (!recordableTemp(record.temp) || !oneLine(record.destination) || !oneLine(record.directory) ||
      !oneLine(record.leaf))
    return false;
  const std::string directory = recordDirectory(system);
  const std::string path = recordPath(system, record.temp);
  std::string text = record.kind == ReceivedRecord::Kind::partial ? "partial\n" : "delivered\n";
  text += record.temp + "\n" + record.destination + "\n" + record.directory + "\n" + record.leaf + "\n";
  text += std::to_string(record.size) + "\n" + std::to_string(static_cast<long long>(record.when)) + "\n";
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  // The system's directory is made when the first record needs it. The template is built anew
  // because mkostemp writes into the string it is given.
  if (fd < 0 && errno == ENOENT) {
    makeDirectory(directory.c_str());
    temp = path + ".XXXXXX";
    fd = mkostemp(temp.data(), O_CLOEXEC);
  }
  if (fd < 0) return false;
  const bool good = writeAll(fd, text.data(), text.size());
  close(fd);
  if (!good || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

void removeReceivedRecord(const std::string &system, const std::string &temp) {
  if (!recordableTemp(temp)) return;
  unlink(recordPath(system, temp).c_str());
}

size_t pruneReceivedRecords(const std::string &system, time_t maxAge, size_t most) {
  const std::string directory = recordDirectory(system);
  const time_t now = time(nullptr);
  size_t removed = 0;
  std::vector<std::pair<time_t, std::string>> partials;
  for (const std::string &name : entries(directory)) {
    const std::string path = directory + "/" + name;
    ReceivedRecord record;
    if (!readRecordFile(path, record)) {
      // A record half written by a process that died, or none of ours.
      struct stat info;
      // Another process may still be writing this file before its rename, so an unreadable one
      // goes only when it was last changed more than 3600 seconds ago.
      if (lstat(path.c_str(), &info) == 0 && now - info.st_mtime > 3600 && unlink(path.c_str()) == 0)
        ++removed;
      continue;
    }
    if (now - record.when > maxAge) {
      // The file goes before its record: if the process dies in between, the record is still there
      // for a later prune.
      removePartialFile(record);
      if (unlink(path.c_str()) == 0) ++removed;
      continue;
    }
    if (record.kind == ReceivedRecord::Kind::partial) partials.emplace_back(record.when, path);
  }
  if (partials.size() > most) {
    std::sort(partials.begin(), partials.end());
    // The pairs sort by time, oldest first. With 18 partials and most at 16, i takes 0 and 1, so
    // the two oldest go.
    for (size_t i = 0; i + most < partials.size(); ++i) {
      ReceivedRecord record;
      // The list held only time and path, so the record is read again to learn where its partial
      // file lies.
      if (readRecordFile(partials[i].second, record)) removePartialFile(record);
      if (unlink(partials[i].second.c_str()) == 0) ++removed;
    }
  }
  return removed;
}

std::set<std::string> partialFiles() {
  std::set<std::string> files;
  for (const std::string &system : entries(recordsRoot())) {
    const std::string directory = recordsRoot() + "/" + system;
    for (const std::string &name : entries(directory)) {
      ReceivedRecord record;
      if (!readRecordFile(directory + "/" + name, record) || record.kind != ReceivedRecord::Kind::partial)
        continue;
      files.insert(record.directory + (record.directory == "/" ? "" : "/") + record.leaf);
    }
  }
  return files;
}
