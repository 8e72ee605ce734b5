// System selection: the SYSTEMS file read forward, one entry at a time, and
// the decision whether to call each system now.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "session/system_selection.h"
#include "log/fatal.h"
#include "session/session.h"
#include "tables/call_windows.h"
#include "config/config_file.h"
#include "tables/spool_names.h"
#include "log/log.h"
#include "transfer/work_scan.h"
#include "tables/permissions.h"
#include "support/dates.h"
#include "support/string_util.h"

namespace {

// Measured after trailing white space is removed: a line of exactly 4095 characters passes whole,
// one of 4096 is cut.
constexpr size_t systemsLineLimit = 4095;  // characters of one SYSTEMS line
constexpr size_t systemsFieldLimit = 60;
constexpr time_t neverAttempted = 630720000;  // 27 December 1989

// The SYSTEMS file while the call list is walked.
struct SystemsReader {
  FilePtr stream;
  unsigned lineNumber = 0;  // of the line read last
};
// One reader for the whole process, so only one walk of the call list can be under way; opening
// the file again starts over from the first line.
SystemsReader systemsFile;

// The next SYSTEMS line that is neither empty nor a comment, without its
// trailing white space; false at the end of the file.
bool nextSystemsLine(std::string &line) {
  // getline allocates this buffer and enlarges it as needed. The loop reuses it for skipped lines,
  // and both ways out free it.
  char *text = nullptr;
  size_t room = 0;
  for (;;) {
    const ssize_t got = getline(&text, &room, systemsFile.stream.get());
    if (got < 0) {
      free(text);
      return false;
    }
    // Counts skipped lines too, so a message gives the line's real position in the file.
    ++systemsFile.lineNumber;
    line.assign(text, static_cast<size_t>(got));
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    // Only the first character is tested: a '#' after leading blanks doesn't make the line a
    // comment.
    if (line.empty() || line[0] == '#') continue;
    free(text);
    if (line.size() > systemsLineLimit) {
      // Only the system's name is shown: with short fields, any more of
      // the line could be the login chat script and its password.
      const size_t start = line.find_first_not_of(" \t");
      // The line isn't blank here, so start is valid. With no blank after the name, the count runs
      // past the end and substr takes the rest.
      const std::string name = line.substr(start, line.find_first_of(" \t", start) - start);
      printmsg(0, "getsystem: %s:%u: the line of system %.64s is longer than %zu characters, truncated",
               node.systems != nullptr ? node.systems : "systems", systemsFile.lineNumber,
               visibleText(name).c_str(), systemsLineLimit);
      // The cut can fall just after a blank, so trailing white space is removed once more.
      line.resize(systemsLineLimit);
      while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    }
    return true;
  }
}

}  // namespace

bool openSystemsFile() {
  const char *name = node.systems != nullptr ? node.systems : "systems";
  systemsFile.stream = openFile(name, "r");
  systemsFile.lineNumber = 0;
  if (!systemsFile.stream) {
    PRINTERR(name);
    return false;
  }
  // The check gets the stream already open, the same one that is read later. A refusal closes it,
  // leaving no open file for getsystem.
  if (!trustedConfigFile(systemsFile.stream.get(), name)) {
    systemsFile.stream.reset();
    return false;
  }
  return true;
}

void closeSystemsFile() { systemsFile.stream.reset(); }

MachineState getsystem(Session &session, char callGrade, const char *systemToCall) {
  if (!systemsFile.stream) {
    printmsg(0, "getsystem: SYSTEMS file is not open");
    BUGOUT();
  }
  std::string line;
  if (!nextSystemsLine(line)) return MachineState::Exit;

  session.systemFields = splitArgs(line);
  if (debugLevel >= 8) {
    // The login chat script (field 6 on) carries the password: never shown.
    std::string shown;
    for (size_t i = 0; i < session.systemFields.size() && i < 6; ++i)
      shown += (i == 0 ? "" : " ") + session.systemFields[i];
    if (session.systemFields.size() > 6) shown += " (login script not shown)";
    printmsg(8, "sysline=\"%s\"", shown.c_str());
  }
  if (session.systemFields.size() > systemsFieldLimit) {
    printmsg(0, "getsystem: Too many fields for %s, only %zu used", session.systemFields[0].c_str(),
             systemsFieldLimit);
    session.systemFields.resize(systemsFieldLimit);
  }
  if (session.systemFields.size() < 6) {
    printmsg(0, "getsystem:  Invalid system entry for %s (missing dial script)",
             session.systemFields.empty() ? "" : session.systemFields[0].c_str());
    return MachineState::NextSystem;
  }

  session.protocols = session.systemFields[5];
  session.remoteName = session.systemFields[0];
  setLogSystem(session.remoteName.c_str());
  printmsg(2, "remote=%s, when=%s, device=%s, phone=%s, protocol=%s", session.remoteName.c_str(),
           session.systemFields[1].c_str(), session.systemFields[2].c_str(), session.systemFields[4].c_str(),
           session.systemFields[5].c_str());

  session.host = CHECK_REAL(session.remoteName.c_str());
  if (session.host == nullptr) {
    printmsg(0, "getsystem: Internal lookup error for system %s", session.remoteName.c_str());
    BUGOUT();
  }

  MachineState decision;
  const char *wanted = systemToCall != nullptr ? systemToCall : "any";
  const bool named = strcmp(wanted, "all") == 0 || session.remoteName == wanted;
  const bool everySystem = strcmp(wanted, "all") == 0 || strcmp(wanted, "any") == 0;
  const time_t retryAt = retryAllowedAt(session.host->stats, node.retryTime);
  if (session.host->stats.status == HostStatusCode::calledThisRun || (!named && strcmp(wanted, "any") != 0)) {
    decision = MachineState::NextSystem;
  } else if (session.remoteName != wanted && everySystem && retryAt > time(nullptr)) {
    printmsg(1, "getsystem: last call to %s failed (%s), next attempt after %s", session.remoteName.c_str(),
             hostStatusName(session.host->stats.status), shortDate(retryAt).c_str());
    decision = MachineState::NextSystem;
  } else if (named) {
    decision = MachineState::CallNow;
  } else {
    const char window = checktime(session.systemFields[1].c_str());
    char scanGrade = callGrade;
    if (window != 0 && gradeAbove(scanGrade, window)) scanGrade = window;
    resetScan(session);
    if (scandir(session, session.remoteName.c_str(), scanGrade) == ConversationState::NextRequest)
      decision = window != 0 ? MachineState::CallNow : MachineState::NotNow;
    else
      decision = MachineState::NextSystem;
  }

  // The conversation scans afresh.
  resetScan(session);

  if (decision == MachineState::CallNow) {
    session.security = GetSecurity(session.host);
    if (session.security == nullptr) {
      printmsg(0, "getsystem: system \"%s\" not defined in PERMISSIONS file", session.host->hostname);
      decision = MachineState::NextSystem;
    } else {
      session.stats = HostStats{};
    }
  }
  return decision;
}

// A nonzero grade permits the call at once. With grade 0 only the '*' exception below does, and a
// refusal writes through session.host, which must be set.
bool callPermitted(Session &session, char grade) {
  const std::string window = session.systemFields.size() > 1 ? session.systemFields[1] : std::string();
  // This refusal leaves lastAttempt untouched, unlike the one at the end, which stamps the current
  // time.
  if (grade == 0 && window == "Never") {
    session.host->stats.status = HostStatusCode::wrongTime;
    return false;
  }
  if (grade != 0) return true;
  // A protocols field starting with '*' lets a system with no recorded attempt be called outside
  // its window: lastAttempt 0 passes, a present-day time doesn't.
  if (!session.protocols.empty() && session.protocols[0] == '*' &&
      session.host->stats.lastAttempt <= neverAttempted)
    return true;
  session.host->stats.status = HostStatusCode::wrongTime;
  session.host->stats.lastAttempt = static_cast<int32_t>(time(nullptr));
  return false;
}
