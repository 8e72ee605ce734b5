#include "exec/execution_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/config_file.h"
#include "log/log.h"
#include "exec/work_file.h"
#include "files/files.h"
#include "support/crc64.h"
#include "tables/hosts.h"
#include "tables/spool_names.h"

namespace {

std::string spoolDirectory() { return node.spooldir != nullptr ? node.spooldir : "."; }

std::vector<std::string> entries(const std::string &directory) {
  std::vector<std::string> names;
  DIR *dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> systemsOf(const std::string &system) {
  std::vector<std::string> systems;
  if (!system.empty()) {
    systems.push_back(system);
    return systems;
  }
  std::vector<std::string> seen;
  for (HostEntry *host = nexthost(true); host != nullptr; host = nexthost(false)) {
    if (host->hostname[0] == '*') continue;
    const std::string prefix = std::string(host->hostname).substr(0, 8);
    // Systems that share their first eight characters share a directory.
    if (std::find(seen.begin(), seen.end(), prefix) != seen.end()) continue;
    seen.push_back(prefix);
    systems.push_back(host->hostname);
  }
  return systems;
}

// The files of a job that are not here (yet): every F file and the I file.
std::vector<std::string> missingFiles(const std::string &system, const ExecuteFile &request,
                                      const std::string &gathered) {
  std::vector<std::string> missing;
  std::vector<std::string> names;
  for (const ExecuteFile::Required &f : request.required) names.push_back(f.file);
  if (!request.input.empty()) names.push_back(request.input);
  for (const std::string &name : names) {
    if (std::find(missing.begin(), missing.end(), name) != missing.end()) continue;
    const std::string path = receivedDataPath(system, name);
    struct stat info;
    if (!path.empty() && lstat(path.c_str(), &info) == 0) continue;
    if (!gathered.empty() && !path.empty()) {
      const std::string leaf = path.substr(path.rfind('/') + 1);
      if (lstat((gathered + "/" + leaf).c_str(), &info) == 0) continue;
    }
    missing.push_back(name);
  }
  return missing;
}

ReceivedJob describe(const std::string &system, const std::string &id, const std::string &path,
                     const std::string &jobFile, ExecutionStage stage, time_t since,
                     const std::string &gathered) {
  ReceivedJob job;
  job.id = id;
  job.system = system;
  job.stage = stage;
  job.path = path;
  job.since = since;
  std::string text;
  if (!readSmallFile(jobFile, EXECUTE_FILE_LIMIT, text)) {
    job.problem = std::string("cannot read: ") + strerror(errno);
    return job;
  }
  job.readable = parseExecuteFile(text, job.request, job.problem);
  if (job.readable && stage == ExecutionStage::waiting) {
    job.missing = missingFiles(system, job.request, gathered);
    if (job.missing.empty()) job.stage = ExecutionStage::ready;
  }
  return job;
}

}  // namespace

std::string executionRoot() { return spoolDirectory() + "/.vornexec"; }

std::string executionDirectory(const std::string &system) {
  return executionRoot() + "/" + system.substr(0, 8);
}

std::string executionPart(const std::string &system, const char *part) {
  return executionDirectory(system) + "/" + part;
}

std::vector<QueuedExecution> queuedExecutions(const std::string &system, std::vector<std::string> &strays) {
  std::vector<QueuedExecution> found;
  const std::string prefix = system.substr(0, 8);
  const std::string directory = spoolDirectory() + "/" + prefix + "/X";
  for (const std::string &leaf : entries(directory)) {
    const std::string path = directory + "/" + leaf;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    std::string id;
    bool decoded;
    {
      QuietLog quiet;
      decoded = exportpath(id, (prefix + "/X/" + leaf).c_str(), system.c_str());
    }
    if (!decoded || id.rfind("X.", 0) != 0) {
      strays.push_back(path);
      continue;
    }
    found.push_back({id, leaf, path, info.st_mtime});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const QueuedExecution &a, const QueuedExecution &b) { return a.arrived < b.arrived; });
  return found;
}

std::string receivedDataPath(const std::string &system, const std::string &spoolName) {
  // D.<name>: a plain spool name, nothing that could reach another place.
  if (spoolName.size() < 3 || spoolName.compare(0, 2, "D.") != 0) return {};
  for (const unsigned char c : spoolName)
    if (c <= ' ' || c == '/' || c == '\\' || c >= 0x7f) return {};
  const std::string path = spoolFilePath(system, spoolName);
  const std::string expected = spoolDirectory() + "/" + system.substr(0, 8) + "/D/";
  if (path.compare(0, expected.size(), expected) != 0 || path.find('/', expected.size()) != std::string::npos)
    return {};
  return path;
}

const char *stageName(ExecutionStage stage) {
  switch (stage) {
    case ExecutionStage::waiting:
      return "waiting";
    case ExecutionStage::ready:
      return "ready";
    case ExecutionStage::running:
      return "running";
    case ExecutionStage::failed:
      return "failed";
  }
  return "?";
}

std::vector<ReceivedJob> receivedJobs(const std::string &system) {
  std::vector<ReceivedJob> jobs;
  for (const std::string &name : systemsOf(system)) {
    std::vector<std::string> strays;
    for (const QueuedExecution &queued : queuedExecutions(name, strays))
      jobs.push_back(
          describe(name, queued.id, queued.path, queued.path, ExecutionStage::waiting, queued.arrived, {}));
    const std::string run = executionPart(name, "run");
    for (const std::string &leaf : entries(run)) {
      const std::string dir = run + "/" + leaf;
      std::string idText;
      readSmallFile(dir + "/id", 4096, idText);
      char id[256] = {};
      long long arrived = 0;
      sscanf(idText.c_str(), "%255s %lld", id, &arrived);
      jobs.push_back(
          describe(name, id, dir, dir + "/job", ExecutionStage::running, static_cast<time_t>(arrived), {}));
    }
    const std::string failed = executionPart(name, "failed");
    for (const std::string &leaf : entries(failed)) {
      const std::string dir = failed + "/" + leaf;
      std::string idText;
      readSmallFile(dir + "/id", 4096, idText);
      char id[256] = {};
      long long arrived = 0;
      sscanf(idText.c_str(), "%255s %lld", id, &arrived);
      struct stat info;
      const time_t setAside = stat(dir.c_str(), &info) == 0 ? info.st_mtime : 0;
      ReceivedJob job = describe(name, id, dir, dir + "/job", ExecutionStage::failed, setAside, {});
      std::string reason;
      if (readSmallFile(dir + "/reason", 4096, reason)) {
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        job.problem = reason;
      }
      jobs.push_back(std::move(job));
    }
  }
  return jobs;
}

std::vector<RunRecord> runRecords(const std::string &system) {
  std::vector<RunRecord> records;
  for (const std::string &name : systemsOf(system)) {
    const std::string done = executionPart(name, "done");
    for (const std::string &leaf : entries(done)) {
      std::string text;
      if (!readSmallFile(done + "/" + leaf, 8192, text)) continue;
      // "<digest> <time> <id> <result...>\n<command>\n"
      RunRecord record;
      record.system = name;
      char digest[64] = {}, id[256] = {};
      long long when = 0;
      int used = 0;
      if (sscanf(text.c_str(), "%63s %lld %255s %n", digest, &when, id, &used) < 3) continue;
      record.id = id;
      record.when = static_cast<time_t>(when);
      const size_t newline = text.find('\n', static_cast<size_t>(used));
      record.result =
          text.substr(static_cast<size_t>(used),
                      newline == std::string::npos ? std::string::npos : newline - static_cast<size_t>(used));
      if (newline != std::string::npos) {
        record.command = text.substr(newline + 1);
        while (!record.command.empty() && record.command.back() == '\n') record.command.pop_back();
      }
      records.push_back(std::move(record));
    }
  }
  std::sort(records.begin(), records.end(),
            [](const RunRecord &a, const RunRecord &b) { return a.when < b.when; });
  return records;
}

bool cancelReceivedJob(const std::string &id, std::string &message) {
  for (const ReceivedJob &job : receivedJobs("")) {
    if (job.id != id) continue;
    if (job.stage == ExecutionStage::running) {
      message = "job " + id + " from " + job.system + " is being run: it cannot be cancelled now";
      return false;
    }
    if (job.stage == ExecutionStage::failed) {
      if (!removeTree(job.path)) {
        message = "cannot remove " + job.path + ": " + strerror(errno);
        return false;
      }
      message = "removed the failed job " + id + " from " + job.system;
      return true;
    }
    // Out of the queue first, so that no vornexec takes it meanwhile.
    const std::string parked = job.path + ".cancel";
    if (rename(job.path.c_str(), parked.c_str()) != 0) {
      message = "cannot take " + job.path + " out of the queue: " + strerror(errno);
      return false;
    }
    if (job.readable) {
      for (const ExecuteFile::Required &f : job.request.required) {
        const std::string data = receivedDataPath(job.system, f.file);
        if (!data.empty()) unlink(data.c_str());
      }
      if (!job.request.input.empty()) {
        const std::string data = receivedDataPath(job.system, job.request.input);
        if (!data.empty()) unlink(data.c_str());
      }
    }
    unlink(parked.c_str());
    message =
        "cancelled " + id + " from " + job.system + (job.readable ? ": " + commandText(job.request) : "");
    return true;
  }
  message = "no job " + id + " received";
  return false;
}

std::string executeDigest(const std::string &text) {
  Crc64 crc;
  crc.update(text.data(), text.size());
  char hex[24];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(crc.value()));
  return hex;
}

bool readSmallFile(const std::string &path, size_t limit, std::string &text) {
  text.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return false;
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > limit) {
      close(fd);
      errno = EFBIG;
      return false;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool writeFileAtomically(const std::string &path, const std::string &text, unsigned mode, bool sync) {
  std::string temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool good = fchmod(fd, mode) == 0 && (text.empty() || writeAll(fd, text.data(), text.size())) &&
              (!sync || fsync(fd) == 0);
  int error = errno;
  if (close(fd) != 0 && good) {
    good = false;
    error = errno;
  }
  if (good && rename(temp.c_str(), path.c_str()) == 0) return true;
  if (good) error = errno;
  unlink(temp.c_str());
  errno = error;
  return false;
}

bool removeTree(const std::string &path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) return unlink(path.c_str()) == 0 || errno == ENOENT;
  bool all = true;
  for (const std::string &name : entries(path))
    if (!removeTree(path + "/" + name)) all = false;
  if (rmdir(path.c_str()) != 0 && errno != ENOENT) all = false;
  return all;
}
