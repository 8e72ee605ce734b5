#include "support/banner.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/console.h"
#include "support/process_state.h"

namespace {
const char *const modeText = "Linux 64 bit";
std::string nameOfProgram;  // programName points into it once set
}  // namespace

const char *bannerText() {
  static std::string text;
  if (text.empty()) {
    // The build date "Mmm dd yyyy" and time "hh:mm:ss" in slices: day,
    // month, the year's last two digits, hours and minutes.
    char buffer[128];
    snprintf(buffer, sizeof buffer, "%s %s (%s mode, %2.2s%3.3s%2.2s %5.5s)", productName, versionText,
             modeText, buildDate + 4, buildDate, buildDate + 9, buildTime);
    text = buffer;
  }
  return text.c_str();
}

void showBanner(char **argv) {
  const char *argv0 = argv != nullptr ? argv[0] : nullptr;
  if (argv0 == nullptr || strcmp(argv0, "C") != 0) {
    if (argv0 != nullptr) {
      std::string name = argv0;
      if (const size_t slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
      if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
      if (!name.empty()) {
        nameOfProgram = name;
        programName = nameOfProgram.c_str();
      }
    }
    if (!isatty(STDOUT_FILENO)) return;
    fprintf(stderr, "%s: ", programName);
  }
  fprintf(stderr, "%s\n", bannerText());
  setWindowTitle("%s %s", productName, versionText);
}
