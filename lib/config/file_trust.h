#pragma once
// Whether a configuration file may be trusted: nobody but its owner can
// change it, and the owner is the program's own user or root. The daemon
// refuses any other file; vornstat check reports it.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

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

// Who besides the owner and the daemon's own group may read a file that
// holds secrets (SYSTEMS with its login passwords): a group other than the
// daemon's, or others.
enum class SecretReaders { none, otherGroup, others };

inline SecretReaders secretReaders(const struct stat &st, gid_t daemonGroup) {
  if ((st.st_mode & S_IROTH) != 0) return SecretReaders::others;
  if ((st.st_mode & S_IRGRP) != 0 && st.st_gid != daemonGroup) return SecretReaders::otherGroup;
  return SecretReaders::none;
}

// Whether the login script of a SYSTEMS line (its fields, the script from
// the seventh on) sends a password: a send string other than "" after an
// expect string, or one of its alternates, that asks for one ("ssword:",
// "Password:", "passwd:").
inline bool loginScriptSendsPassword(const std::vector<std::string> &fields) {
  const auto asksForPassword = [](std::string_view expect) {
    std::string text;
    for (const char c : expect) text += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text.find("word") != std::string::npos || text.find("passw") != std::string::npos;
  };
  for (size_t i = 6; i + 1 < fields.size(); i += 2) {
    // Alternates: expect-send-expect...; the expect strings are the even parts.
    const std::string_view field = fields[i];
    bool asks = false;
    size_t start = 0;
    for (int part = 0; start <= field.size(); ++part) {
      const size_t dash = field.find('-', start);
      const size_t end = dash == std::string_view::npos ? field.size() : dash;
      if (part % 2 == 0 && asksForPassword(field.substr(start, end - start))) asks = true;
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    const std::string &send = fields[i + 1];
    if (asks && !send.empty() && send != "\"\"") return true;
  }
  return false;
}
