// Shared set-up for the table tests: a private directory tree with the
// configuration values pointing into it, and fresh tables for each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/config_file.h"
#include "support/file_support.h"
#include "tables/hosts.h"
#include "log/log.h"
#include "tables/permissions.h"
#include "support/string_pool.h"
#include "tables/users.h"

namespace tables_test {

inline const char *pooled(const std::string &s) { return NEWSTR(s.c_str()); }

using test_files::writeFile;

class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-tables-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = std::filesystem::canonical(pattern).string();
    std::filesystem::create_directories(root + "/spool");
    std::filesystem::create_directories(root + "/pub");
    std::filesystem::create_directories(root + "/home");

    for (int i = 0; i < F_LAST; ++i) bflag[i] = 0;
    bflag[F_SUPPRESSBEEP] = 1;
    debugLevel = 1;
    E_nodename = pooled("mynode");
    E_domain = nullptr;
    E_anonymousLogin = nullptr;
    E_charset = nullptr;
    E_confdir = pooled(root);
    E_spooldir = pooled(root + "/spool");
    E_pubdir = pooled(root + "/pub");
    E_homedir = pooled(root + "/home");
    E_systems = pooled(root + "/systems");
    E_passwd = pooled(root + "/passwd");
    E_permissions = pooled(root + "/permissn");
    E_mailbox = pooled("localuser");
    E_name = nullptr;
    resetTables();
  }

  void TearDown() override {
    resetTables();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  static void resetTables() {
    resetSecurity();
    resetHostTable();
    resetUserTable();
  }

  std::string path(const std::string &relative) const { return root + "/" + relative; }
  void write(const std::string &relative, const std::string &text) const { writeFile(path(relative), text); }

  std::string root;
};

// Collects what printmsg writes while it lives (no log file is open in the
// tests, so messages go to standard error).
class LogCapture {
 public:
  LogCapture() { ::testing::internal::CaptureStderr(); }
  ~LogCapture() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  std::string text() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

inline size_t countOf(const std::string &text, const std::string &what) {
  size_t count = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++count;
  return count;
}

}  // namespace tables_test
