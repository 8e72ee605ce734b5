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
#include "config/string_pool.h"
#include "tables/users.h"

namespace tables_test {

// Used for the node's pointers, which have to outlive the temporary strings they are built from.
inline const char *pooled(const std::string &s) { return NEWSTR(s.c_str()); }

using test_files::writeFile;

class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-tables-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // The real path without symbolic links, as /tmp can be one.
    root = std::filesystem::canonical(pattern).string();
    std::filesystem::create_directories(root + "/spool");
    std::filesystem::create_directories(root + "/pub");
    std::filesystem::create_directories(root + "/home");

    for (int i = 0; i < F_LAST; ++i) node.options[i] = 0;
    node.options[F_SUPPRESSBEEP] = 1;
    // Comes before the assignments below, so that these have the last word over the configuration.
    applyConfiguration();
    debugLevel = 1;
    node.nodename = pooled("mynode");
    node.domain = nullptr;
    node.anonymousLogin = nullptr;
    node.charset = nullptr;
    node.confdir = pooled(root);
    node.spooldir = pooled(root + "/spool");
    node.pubdir = pooled(root + "/pub");
    node.homedir = pooled(root + "/home");
    node.systems = pooled(root + "/systems");
    node.passwd = pooled(root + "/passwd");
    node.permissions = pooled(root + "/permissn");
    node.mailbox = pooled("localuser");
    node.name = nullptr;
    resetTables();
  }

  void TearDown() override {
    // Table contents are process-wide and would otherwise reach the next test.
    resetTables();
    // Taking the error code keeps a failed removal from throwing out of TearDown.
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
  // Redirects the process's standard error. Google Test allows one such capture at a time, so two
  // of these objects must not overlap.
  LogCapture() { ::testing::internal::CaptureStderr(); }
  ~LogCapture() {
    // Without a call to text() the capture is still running and has to be ended here to give
    // standard error back.
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  // Ends the capture as well as returning it: call it once, after the last message of interest.
  std::string text() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

inline size_t countOf(const std::string &text, const std::string &what) {
  size_t count = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs three times in "aaaa".
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++count;
  return count;
}

}  // namespace tables_test
