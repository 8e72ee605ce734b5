#pragma once
// Whether a configuration file may be trusted: nobody but its owner can
// change it, and the owner is the program's own user or root. The daemon
// refuses any other file; vornstat check reports it.

#include <sys/stat.h>
#include <unistd.h>

enum class ConfigFileTrust {
  trusted,
  writableByOthers,  // group or others can write it
  foreignOwner,      // owned by neither this program's user nor root
};

inline ConfigFileTrust judgeConfigFile(const struct stat &st) {
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return ConfigFileTrust::writableByOthers;
  if (st.st_uid != geteuid() && st.st_uid != 0) return ConfigFileTrust::foreignOwner;
  return ConfigFileTrust::trusted;
}
