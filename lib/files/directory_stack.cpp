// A stack of saved working directories, at most ten deep.
#include <unistd.h>

#include <string>
#include <string_view>

#include "log/fatal.h"
#include "files/files.h"
#include "log/log.h"

namespace {

constexpr int maxDepth = 10;
std::string saved[maxDepth];
int depth = 0;

}  // namespace

void PushDir(const char *path) {
  // The eleventh nested push is fatal, since depth 10 would index past saved[9].
  if (depth >= maxDepth) BUGOUT();
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    PRINTERR("PushDir");
    BUGOUT();
  }
  saved[depth] = cwd;
  if (path == nullptr) BUGOUT();
  if (std::string_view(path) == ".")
    currentDirectory = saved[depth];
  else
    changedir(path);
  ++depth;
}

void PopDir() {
  if (depth == 0) BUGOUT();
  // depth is the next free slot, so it drops first: at depth 2 the directory restored is saved[1].
  --depth;
  if (chdir(saved[depth].c_str()) != 0) {
    PRINTERR(saved[depth].c_str());
    BUGOUT();
  }
  char cwd[4096];
  // If getcwd fails, the saved text stands in, so currentDirectory is set either way.
  currentDirectory = getcwd(cwd, sizeof cwd) != nullptr ? cwd : saved[depth];
}

int pushDepth() { return depth; }
