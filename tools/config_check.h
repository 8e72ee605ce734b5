// The configuration check: every file a daemon reads (system and user
// configuration, SYSTEMS, passwd, PERMISSIONS, the modem files the systems
// and "inmodem" name), read as the daemon reads them, each problem reported
// with its file and line and a hint; without an error, a summary of the
// effective set-up. The files are parsed here, not by the daemon's loaders,
// which log what they skip and stop on some errors.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

enum class Severity { error, warning };

struct Finding {
  Severity severity;
  std::string file;
  int line;  // 0: the file as a whole
  std::string message;
  std::string hint;
};

struct CheckResult {
  std::vector<Finding> findings;
  std::string summary;  // the effective set-up, one item a line
  int errors = 0;
  int warnings = 0;
};

// Reads the configuration VORNSYSRC and VORNUSRRC name, as the daemon does.
CheckResult checkConfiguration();

// Prints the findings ("file:line: error: message" and the hint) and, with
// summary and no error, the summary; returns 0, or 1 when there was an
// error (or, with strict, a warning).
int reportCheck(const CheckResult &result, bool summary, bool strict, FILE *out);
