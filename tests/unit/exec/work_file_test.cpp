// Work files: their lines, reading them, where spool names live, and which
// data files queued work still sends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "exec/work_file.h"
#include "support/tables_support.h"

using namespace tables_test;

namespace {

TEST(WorkLine, FieldsOfEachKind) {
  struct Case {
    std::string line;
    bool parsed;
    char verb;
    const char *local, *remote, *data;
    bool spooled, executeFile;
  };
  const Case cases[] = {
      {"S D.mynodeN0001 X.mynodeN0001 root -C D.mynodeN0001 0644", true, 'S', "D.mynodeN0001",
       "X.mynodeN0001", "D.mynodeN0001", true, true},
      {"S /home/a/f ~/f alice -c D.0 0600", true, 'S', "/home/a/f", "~/f", "D.0", false, false},
      {"S /home/a/f ~/f alice -c", true, 'S', "/home/a/f", "~/f", "", false, false},
      {"R /etc/motd /tmp/motd alice -d", true, 'R', "/tmp/motd", "/etc/motd", "", false, false},
      {"  S\ta  b\tc -C D.x 0644  ", true, 'S', "a", "b", "D.x", true, false},
      {"E rmail x", true, 'E', "", "", "", false, false},
      {"SX a b", true, '?', "", "", "", false, false},
      {"", false, 0, "", "", "", false, false},
      {"   \t", false, 0, "", "", "", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    WorkRequest request;
    ASSERT_EQ(parseWorkLine(c.line, request), c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(request.verb, c.verb);
    EXPECT_EQ(request.text, c.line);
    if (c.verb == 'S' || c.verb == 'R') {
      EXPECT_EQ(request.localFile(), c.local);
      EXPECT_EQ(request.remoteFile(), c.remote);
    }
    EXPECT_EQ(request.dataFile, c.data);
    EXPECT_EQ(request.spooled(), c.spooled);
    EXPECT_EQ(request.sendsExecuteFile(), c.executeFile);
  }
}

class WorkFileTest : public TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    applyConfiguration();
  }
  // Writes a work file of the system's queue under its spool name.
  void queue(const std::string &system, const std::string &name, const std::string &text) {
    const std::string file = spoolFilePath(system, name);
    ASSERT_FALSE(file.empty()) << name;
    writeFile(file, text);
  }
};

TEST_F(WorkFileTest, ReadsEveryRequestOfAFile) {
  write("work", "S a b u -C D.1 0644\r\n\nR c d u -\n\n   \nS e f u -c D.0 0600");
  std::vector<WorkRequest> requests{WorkRequest{}};
  ASSERT_TRUE(readWorkFile(path("work"), requests));
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].text, "S a b u -C D.1 0644");
  EXPECT_EQ(requests[0].mode, "0644");
  EXPECT_EQ(requests[1].verb, 'R');
  EXPECT_EQ(requests[2].dataFile, "D.0");

  EXPECT_FALSE(readWorkFile(path("missing"), requests));
  EXPECT_FALSE(readWorkFile(path("spool"), requests));  // a directory
}

TEST_F(WorkFileTest, SpoolNamesMapIntoTheSystemsQueue) {
  const std::string spool = root + "/spool/";
  struct Case {
    const char *system, *name;
    const char *directory;  // of the local path, below the spool; nullptr: no mapping
  };
  const Case cases[] = {
      {"dpeer", "D.dpeerN0002", "dpeer/D/"},
      {"dpeer", "C.dpeerN0002", "dpeer/C/"},
      {"dpeer", "X.dpeerN0002", "dpeer/X/"},
      {"longsystemname", "D.longsystN0002", "longsyst/D/"},
      {"dpeer", "D.dpeer N0002", nullptr},
      {"dpeer", "D.dpeer\x01", nullptr},
      {"..", "D.dpeerN0002", nullptr},
      {"a/b", "D.dpeerN0002", nullptr},
      // Paths are no spool names: nothing may lead out of the queue.
      {"dpeer", "../../etc/passwd", nullptr},
      {"dpeer", "/etc/passwd", nullptr},
      {"dpeer", "D.x/../../../y", nullptr},
      {"dpeer", "D.../../z", nullptr},
      {"dpeer", "C./x", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.system) + " " + c.name);
    const std::string local = spoolFilePath(c.system, c.name);
    if (c.directory == nullptr) {
      EXPECT_EQ(local, "");
      continue;
    }
    const std::string prefix = spool + c.directory;
    ASSERT_EQ(local.compare(0, prefix.size(), prefix), 0) << local;
    EXPECT_EQ(local.find('/', prefix.size()), std::string::npos) << local;
    EXPECT_GT(local.size(), prefix.size());
  }
  // Different names are different files.
  EXPECT_NE(spoolFilePath("dpeer", "D.dpeerN0002"), spoolFilePath("dpeer", "D.dpeerN0003"));
  EXPECT_NE(spoolFilePath("dpeer", "D.dpeerN0002"), spoolFilePath("dpeer", "D.mynodeN0002"));
}

TEST_F(WorkFileTest, QueuedDataFilesAreTheSpooledSendsOnly) {
  for (const std::string system : {"dpeer", "longsystemname"}) {
    SCOPED_TRACE(system);
    const std::string p = system.substr(0, 8);
    queue(system, "C." + p + "N0001",
          "S D.mynodeN0001 X.mynodeN0001 root -C D.mynodeN0001 0644\n"
          "S /home/a/f ~/f root -c D.0 0600\n"
          "R /etc/motd /tmp/motd root -\n");
    queue(system, "C." + p + "N0002", "S D.mynodeN0002 D.mynodeN0002 root -C D.mynodeN0002 0644\n");
    // A send whose data-file field does not map, and queue entries that
    // are no regular files (a link is not followed): none counts.
    queue(system, "C." + p + "N0003", "S a b root -C D.bad\x01name 0644\n");
    std::filesystem::create_directories(spoolFilePath(system, "C." + p + "N0004"));
    write("elsewhere", "S D.mynodeN0009 D.mynodeN0009 root -C D.mynodeN0009 0644\n");
    std::filesystem::create_symlink(path("elsewhere"), spoolFilePath(system, "C." + p + "N0005"));

    const std::set<std::string> expected = {spoolFilePath(system, "D.mynodeN0001"),
                                            spoolFilePath(system, "D.mynodeN0002")};
    EXPECT_EQ(queuedDataFiles(system), expected);
  }
  EXPECT_TRUE(queuedDataFiles("nothingqueued").empty());
}

}  // namespace
