// Work files: their lines, reading them, where spool names live, and which
// data files queued work still sends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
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
    // The local and the remote file by the direction of the transfer: a send names the local file
    // first, a receive the remote one.
    const char *local, *remote, *data;
    // The option -C makes a request spooled, while -c does not, even with a data file field such
    // as D.0. A send is taken for an execute file when its remote name begins with "X.", as in the
    // first case.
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
    // Blank lines are refused, but a line with an unknown command is parsed and gets the verb '?',
    // so the caller can still see and report it.
    ASSERT_EQ(parseWorkLine(c.line, request), c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(request.verb, c.verb);
    // The text is kept as it was given, with its spaces and tabs, although the fields are split at
    // them.
    EXPECT_EQ(request.text, c.line);
    // The two file names have a meaning for sends and receives only, so they are not asked for
    // with other verbs.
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
    // A failing ASSERT here ends this helper and not the test that called it, but it keeps an
    // empty path from being written to.
    ASSERT_FALSE(file.empty()) << name;
    writeFile(file, text);
  }
};

TEST_F(WorkFileTest, ReadsEveryRequestOfAFile) {
  // The text mixes a line ended by CR and LF, empty lines, one of blanks only and a last line
  // without a newline. Three requests must come out of it.
  write("work", "S a b u -C D.1 0644\r\n\nR c d u -\n\n   \nS e f u -c D.0 0600");
  // The vector starts with one element, so the count of three also shows that reading replaces the
  // old content and does not append to it.
  std::vector<WorkRequest> requests{WorkRequest{}};
  ASSERT_TRUE(readWorkFile(path("work"), requests));
  ASSERT_EQ(requests.size(), 3U);
  // The carriage return is no part of the text.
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
    // The directory is the system's name, cut to eight characters, and the kind letter:
    // "longsystemname" with a D name maps below "longsyst/D/".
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
      // A name that does not map gives an empty path, which callers have to check before they use
      // it.
      EXPECT_EQ(local, "");
      continue;
    }
    const std::string prefix = spool + c.directory;
    ASSERT_EQ(local.compare(0, prefix.size(), prefix), 0) << local;
    // No further slash may follow the directory, so the file lies directly in it and not in
    // something below it.
    EXPECT_EQ(local.find('/', prefix.size()), std::string::npos) << local;
    EXPECT_GT(local.size(), prefix.size());
  }
  // Different names are different files.
  EXPECT_NE(spoolFilePath("dpeer", "D.dpeerN0002"), spoolFilePath("dpeer", "D.dpeerN0003"));
  // The part before the number counts too: data files named after different systems must not share
  // a file in one queue.
  EXPECT_NE(spoolFilePath("dpeer", "D.dpeerN0002"), spoolFilePath("dpeer", "D.mynodeN0002"));
}

TEST_F(WorkFileTest, QueuedDataFilesAreTheSpooledSendsOnly) {
  for (const std::string system : {"dpeer", "longsystemname"}) {
    SCOPED_TRACE(system);
    // File names hold at most eight characters of the system's name, so the work files are named
    // the way the queue itself would name them.
    const std::string p = system.substr(0, 8);
    // Of the three requests only the first counts. The second sends the user's own file, marked by
    // -c, and the third receives.
    queue(system, "C." + p + "N0001",
          "S D.mynodeN0001 X.mynodeN0001 root -C D.mynodeN0001 0644\n"
          "S /home/a/f ~/f root -c D.0 0600\n"
          "R /etc/motd /tmp/motd root -\n");
    queue(system, "C." + p + "N0002", "S D.mynodeN0002 D.mynodeN0002 root -C D.mynodeN0002 0644\n");
    // A send whose data-file field does not map, and queue entries that
    // are no regular files (a link is not followed): none counts.
    queue(system, "C." + p + "N0003", "S a b root -C D.bad\x01name 0644\n");
    // A directory under a valid work file name must be passed over without ending the scan.
    std::filesystem::create_directories(spoolFilePath(system, "C." + p + "N0004"));
    write("elsewhere", "S D.mynodeN0009 D.mynodeN0009 root -C D.mynodeN0009 0644\n");
    // The linked file holds a valid send of D.mynodeN0009. If the link were followed, that data
    // file would appear in the result.
    std::filesystem::create_symlink(path("elsewhere"), spoolFilePath(system, "C." + p + "N0005"));

    const std::set<std::string> expected = {spoolFilePath(system, "D.mynodeN0001"),
                                            spoolFilePath(system, "D.mynodeN0002")};
    // The result holds full paths, one for each spooled send, and no other name from the five
    // entries.
    EXPECT_EQ(queuedDataFiles(system), expected);
  }
  // A system without a queue directory gives an empty set and no error.
  EXPECT_TRUE(queuedDataFiles("nothingqueued").empty());
}

TEST(DataFileName, OnlyPlainNamesOfTheQueue) {
  // A plain name is "D." followed by at least one character, with no slash, blank, backslash or
  // control character and no dot right after the prefix. The kind letter has to be a capital D.
  const struct {
    const char *field;
    bool plain;
  } cases[] = {
      {"D.mynodeN0001", true},
      {"D.dpeerC0a1Z", true},
      {"D.0", true},  // told apart by the caller
      {"D.x", true},
      {"/etc/passwd", false},
      {"../x", false},
      {"D.x/../../y", false},
      {"D./x", false},
      {"D..", false},
      {"D..x", false},
      {"D.", false},
      {"D", false},
      {"", false},
      {"C.dpeerN0001", false},
      {"X.dpeerN0001", false},
      {"d.dpeerN0001", false},
      {"D.a b", false},
      {"D.a\\b", false},
      {"D.a\x01", false},
      {"D.a\x7f", false},
      {"./D.x", false},
  };
  for (const auto &c : cases) EXPECT_EQ(plainDataFileName(c.field), c.plain) << c.field;
}

// The data file of a queued send is opened beneath the spool directory
// only: whatever the work file names, nothing else is ever read or removed.
class DataFileTest : public WorkFileTest {
 protected:
  static constexpr const char *system = "dpeer";
  static constexpr const char *name = "D.mynodeN0001";
  std::string local() const { return spoolFilePath(system, name); }
  void SetUp() override {
    WorkFileTest::SetUp();
    // Only the directory is made. Each test puts the data file there itself, so a missing file can
    // be tested too.
    std::filesystem::create_directories(std::filesystem::path(local()).parent_path());
    write("outside", "secret\n");
  }
  DataFileCheck open(const std::string &field, uid_t owner) {
    UniqueFd fd;
    struct stat info;
    std::string where;
    const DataFileCheck check = openDataFile(system, field, owner, fd, info, where);
    // The descriptor is valid exactly when the check says opened; a refusal must not hand out an
    // open file.
    EXPECT_EQ(fd.valid(), check == DataFileCheck::opened) << field;
    if (check == DataFileCheck::opened) {
      char text[16] = {};
      // The buffer is longer than the five bytes expected, so a longer file would show in the
      // count, and its zeros end the text for the comparison below.
      EXPECT_EQ(read(fd.get(), text, sizeof text), 5) << field;
      EXPECT_STREQ(text, "data\n");
    }
    return check;
  }
};

TEST_F(DataFileTest, EachFormOfTheField) {
  // The files are made by this process, so its effective user is the owner that fits them, and the
  // cases differ by the kind of file only.
  const uid_t me = geteuid();
  struct Case {
    const char *what;
    std::string field;
    // Where this is empty, nothing is made. The name is then refused for its form alone or the
    // file is missing.
    std::function<void(const std::string &)> make;  // makes the spool file at local()
    DataFileCheck expected;
  };
  const std::string outside = path("outside");
  const Case cases[] = {
      {"a data file", name, [](const std::string &f) { writeFile(f, "data\n"); }, DataFileCheck::opened},
      {"an absolute path", outside, nullptr, DataFileCheck::notSpoolName},
      {"a path out of the queue", "../../../outside", nullptr, DataFileCheck::notSpoolName},
      {"a name with a path", "D.x/../../y", nullptr, DataFileCheck::notSpoolName},
      {"another kind of spool file", "C.mynodeN0001", nullptr, DataFileCheck::notSpoolName},
      {"a link out of the queue", name,
       [&outside](const std::string &f) { std::filesystem::create_symlink(outside, f); },
       DataFileCheck::symbolicLink},
      {"a pipe", name, [](const std::string &f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); },
       DataFileCheck::notRegular},
      {"a directory", name, [](const std::string &f) { std::filesystem::create_directory(f); },
       DataFileCheck::notRegular},
      {"sent meanwhile", name, nullptr, DataFileCheck::missing},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    // Clears what the case before left at the path. A link is removed itself and its target is
    // left alone.
    std::filesystem::remove_all(local(), ignored);
    if (c.make) c.make(local());
    // For the pipe this must return although nobody writes to it, where a plain blocking open for
    // reading would wait. The second open in the message is evaluated only when the check fails.
    EXPECT_EQ(open(c.field, me), c.expected) << dataFileProblem(open(c.field, me));
    // And it is never removed but for a data file of the queue (a link
    // itself, not what it leads to).
    const bool removable = c.expected == DataFileCheck::opened || c.expected == DataFileCheck::symbolicLink ||
                           (c.expected == DataFileCheck::notRegular && c.what == std::string("a pipe"));
    EXPECT_EQ(removeDataFile(system, c.field, me), removable);
    // The file outside the queue has to survive every case, above all the one with a link leading
    // to it.
    EXPECT_TRUE(std::filesystem::exists(outside));
  }
}

TEST_F(DataFileTest, LinksOnTheWayAreNotFollowed) {
  // The system's D directory replaced by a link to a directory elsewhere
  // holding a file of the right name.
  const std::string directory = std::filesystem::path(local()).parent_path();
  std::filesystem::create_directories(path("elsewhere"));
  writeFile(path("elsewhere/") + std::filesystem::path(local()).filename().string(), "data\n");
  // The real directory has to go first, since the link takes its place under the same name.
  std::filesystem::remove_all(directory);
  std::filesystem::create_directory_symlink(path("elsewhere"), directory);
  // The last part of the path is a regular file with the right content and owner, so only a check
  // of each directory on the way can notice the link.
  EXPECT_EQ(open(name, geteuid()), DataFileCheck::symbolicLink);
  EXPECT_FALSE(removeDataFile(system, name, geteuid()));
  // The file behind the link is still there after the refused removal.
  EXPECT_EQ(std::filesystem::directory_iterator(path("elsewhere"))->path().filename(),
            std::filesystem::path(local()).filename());
}

TEST_F(DataFileTest, AFileOfAnotherUserIsRefused) {
  writeFile(local(), "data\n");
  const uid_t me = geteuid();
  EXPECT_EQ(open(name, me), DataFileCheck::opened);
  // Judged against the work file's owner, whoever reads it.
  EXPECT_EQ(open(name, me + 1), DataFileCheck::otherOwner);
  // A removal asks for the same owner as an open does, and the file is still there afterwards.
  EXPECT_FALSE(removeDataFile(system, name, me + 1));
  EXPECT_TRUE(std::filesystem::exists(local()));
  // The checks above need no privilege and have run by now; only the change of owner is left out
  // for other users.
  if (me != 0) GTEST_SKIP() << "needs root to give a file to another user";
  // A group of -1 leaves the group as it is.
  ASSERT_EQ(chown(local().c_str(), 4242, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(open(name, me), DataFileCheck::otherOwner);
  // Root reads the file here on behalf of user 4242. What counts is that the file's owner equals
  // the owner passed in, not who is running.
  EXPECT_EQ(open(name, 4242), DataFileCheck::opened);
}

TEST_F(DataFileTest, ReadsAnExecuteFileWithinItsLimit) {
  writeFile(local(), "data\n");
  std::string text;
  // The limit is inclusive: the file has five bytes, so 5 is enough, and with 4 the read is
  // refused rather than cut short.
  EXPECT_TRUE(readQueuedDataFile(system, name, geteuid(), 5, text));
  EXPECT_EQ(text, "data\n");
  EXPECT_FALSE(readQueuedDataFile(system, name, geteuid(), 4, text));
  // The limit of 100 leaves room enough here and below, so these refusals come from the path,
  // which is no spool name, and from the owner.
  EXPECT_FALSE(readQueuedDataFile(system, path("outside"), geteuid(), 100, text));
  EXPECT_FALSE(readQueuedDataFile(system, name, geteuid() + 1, 100, text));
}

TEST_F(WorkFileTest, QueuedDataFilesAreOnlyNamesOfTheQueue) {
  // All three requests carry -C, so the option alone does not make a data file. The absolute path
  // and the one with ".." are dropped, and the valid request after them is still found.
  queue("dpeer", "C.dpeerN0001",
        "S /etc/passwd x root -C /etc/passwd 0644\n"
        "S a b root -C ../../x 0644\n"
        "S a b root -C D.mynodeN0001 0644\n");
  EXPECT_EQ(queuedDataFiles("dpeer"), (std::set<std::string>{spoolFilePath("dpeer", "D.mynodeN0001")}));
}

}  // namespace
