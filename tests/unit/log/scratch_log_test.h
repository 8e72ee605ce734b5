// The fixture of the log tests: the configuration reset with a scratch
// spool for the log file; after each test the log closed and the globals
// it set put back.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "config/config_file.h"
#include "files/log_file.h"
#include "log/log.h"
#include "support/foundation_support.h"

class ScratchLogTest : public testing::Test {
 protected:
  void SetUp() override {
    resetConfiguration();
    debugLevel = 1;
    logStream = stdout;
    programName = "vornlink";
    spool_ = dir_ / "spool";
    node.spooldir = spool_.c_str();
    node.tempdir = nullptr;
    applyConfiguration();
  }
  void TearDown() override {
    finishLog();
    logStream = stdout;
    node.spooldir = nullptr;
  }
  foundation_test::ScratchDir dir_;
  std::string spool_;
};
