// Configuration files that someone else could change are refused: the
// modem files, SYSTEMS (for the call list and the host table), PERMISSIONS
// and passwd, each when group or others can write it or when another user
// owns it.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "config/config_file.h"
#include "modem/modem_file.h"
#include "session/system_selection.h"
#include "tables/hosts.h"
#include "tables/permissions.h"
#include "tables/users.h"
#include "support/session_support.h"

using namespace session_test;

namespace {

class ConfigTrustTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    write("systems", "sysa Any plain 38400 555 g\n");
    write("passwd", "uucp:pw:1:1:UUCP\n");
    write("permissn", "MACHINE=sysa LOGNAME=uucp\n");
    write("plain.MDM", "device=COM1\ndialprefix=ATDT\nsuite=internal\n");
  }
};

struct FileKind {
  const char *name;  // for the trace
  const char *file;  // in the configuration directory
  // Loads what reads the file, in a child process; 0 when the file was
  // taken.
  std::function<int()> load;
};

struct Condition {
  const char *name;
  mode_t mode;
  bool foreignOwner;  // owned by user 4242 (root only)
  const char *said;   // nullptr: the file is taken
};

TEST_F(ConfigTrustTest, FilesOthersCouldChangeAreRefused) {
  const FileKind kinds[] = {
      {"modem file", "plain.MDM",
       [] { return getmodem("plain", testline::settings(), testline::line()) ? 0 : 1; }},
      {"SYSTEMS, call list", "systems", [] { return openSystemsFile() ? 0 : 1; }},
      {"SYSTEMS, host table", "systems", [] { return loadhost() > 0 ? 0 : 1; }},  // refused: stops
      {"PERMISSIONS", "permissn", [] { return LoadSecurity() ? 0 : 1; }},
      {"passwd", "passwd",
       [] {
         const UserEntry *user = checkuser("uucp");
         return user != nullptr && user->password != nullptr ? 0 : 1;
       }},
  };
  std::vector<Condition> conditions = {
      {"fine", 0644, false, nullptr},
      {"private", 0600, false, nullptr},
      {"group-writable", 0664, false, "can be written by group or others (mode 664): refused"},
      {"other-writable", 0646, false, "can be written by group or others (mode 646): refused"},
  };
  if (geteuid() == 0)  // only root can give a file away
    conditions.push_back({"foreign owner", 0644, true, "is owned by user 4242, neither this program's user"});
  for (const FileKind &kind : kinds) {
    for (const Condition &condition : conditions) {
      SCOPED_TRACE(std::string(kind.name) + ", " + condition.name);
      for (const char *file : {"systems", "passwd", "permissn", "plain.MDM"}) {
        ASSERT_EQ(chmod(path(file).c_str(), 0600), 0);
        ASSERT_EQ(chown(path(file).c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
      }
      ASSERT_EQ(chmod(path(kind.file).c_str(), condition.mode), 0);
      if (condition.foreignOwner) {
        ASSERT_EQ(chown(path(kind.file).c_str(), 4242, static_cast<gid_t>(-1)), 0);
      }
      const std::string logFile = path("trust.log");
      const int rc = waitChild(startChild(
          [&kind] {
            resetSecurity();
            resetHostTable();
            resetUserTable();
            return kind.load();
          },
          logFile));
      const std::string log = readFile(logFile);
      if (condition.said == nullptr) {
        EXPECT_EQ(rc, 0) << log;
        EXPECT_EQ(log.find("refused"), std::string::npos) << log;
      } else {
        EXPECT_NE(rc, 0) << log;
        EXPECT_NE(log.find("Configuration file \"" + path(kind.file) + "\""), std::string::npos) << log;
        EXPECT_NE(log.find(condition.said), std::string::npos) << log;
        // The message names the owner and the mode either way.
        EXPECT_NE(log.find(condition.foreignOwner ? "user 4242" : "(owner user "), std::string::npos) << log;
        EXPECT_NE(log.find("(mode "), std::string::npos) << log;
      }
    }
  }
}

}  // namespace
