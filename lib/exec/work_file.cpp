#include "exec/work_file.h"

#include <dirent.h>
#include <sys/stat.h>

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
  request = WorkRequest{};
  request.text = line;
  request.verb = verb.size() == 1 ? verb[0] : '?';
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
  if (dir == nullptr) return files;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = directory + "/" + entry->d_name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    std::vector<WorkRequest> requests;
    if (!readWorkFile(path, requests)) continue;
    for (const WorkRequest &request : requests) {
      if (!request.spooled()) continue;
      const std::string data = spoolFilePath(system, request.dataFile);
      if (!data.empty()) files.insert(data);
    }
  }
  closedir(dir);
  return files;
}
