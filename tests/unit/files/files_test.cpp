// Paths, directories, file opening, temporary names and directory listing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <regex>
#include <set>
#include <string>

#include "config/config_file.h"
#include "files/files.h"
#include "support/foundation_support.h"
#include "log/log.h"
#include "files/dir_listing.h"
#include "files/dir_fd.h"
#include "files/stale_temps.h"

using foundation_test::exists;
using foundation_test::readFile;
using foundation_test::ScratchDir;
using foundation_test::writeFile;

namespace {

// Runs each test inside a scratch directory and returns to where it was.
class FilesTest : public testing::Test {
 protected:
  // Relative names are resolved against the global currentDirectory, not by asking the system, so
  // the real directory and the recorded one are set together. Multitask is switched off to keep
  // failed opens from being retried, and applyConfiguration puts that into effect.
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    start_ = cwd;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    currentDirectory = dir_.path();
    node.options[F_MULTITASK] = 0;
    applyConfiguration();
    logStream = stdout;
  }
  // Leaves the scratch directory before dir_ is destroyed, which happens after this method.
  // node.tempdir is cleared because tests point it at strings of their own that no longer exist.
  void TearDown() override {
    ASSERT_EQ(chdir(start_.c_str()), 0);
    currentDirectory.clear();
    node.tempdir = nullptr;
    applyConfiguration();
  }
  ScratchDir dir_;
  std::string start_;
};

// ---- Normalize ------------------------------------------------------------

TEST_F(FilesTest, NormalizeForms) {
  const std::string here = dir_.path();
  // Backslashes become slashes, repeated ones collapse and a trailing one goes, except for the
  // root itself. ".." at the root stays there, so "/a/b/../../.." ends at "/". Case is kept.
  const struct {
    std::string in, out;
  } cases[] = {
      {"/a//b/./c/../d/", "/a/b/d"},
      {"/", "/"},
      {"//", "/"},
      {"\\temp\\\\spool\\", "/temp/spool"},
      {"/..", "/"},
      {"/a/b/../../..", "/"},
      {"/Mixed/Case", "/Mixed/Case"},
      {"rel", here + "/rel"},
      {"./rel/../x/", here + "/x"},
      {".", here},
      {"..", std::filesystem::path(here).parent_path().string()},
  };
  for (const auto &c : cases) EXPECT_EQ(Normalize(c.in.c_str()), c.out) << c.in;
  // Relative names follow the recorded working directory.
  currentDirectory = "/srv/share";
  // This directory need not exist or be the real one: resolving works on the text alone.
  EXPECT_EQ(Normalize("name"), "/srv/share/name");
  EXPECT_EQ(Normalize("../x"), "/srv/x");
}

TEST_F(FilesTest, NormalizeRefusesOverlongPaths) {
  // The longest result is 259 characters; at 260 an empty string is returned instead of a
  // shortened path.
  const std::string at259 = "/" + std::string(258, 'p');
  EXPECT_EQ(Normalize(at259.c_str()), at259);
  const std::string at260 = "/" + std::string(259, 'p');
  EXPECT_EQ(Normalize(at260.c_str()), "");
  // A short relative name whose absolute form is too long.
  ASSERT_LT(dir_.path().size(), 200u);
  // The absolute form is the directory, a slash and this name: 259 + 1 = 260 characters, one too
  // many. The check above also keeps the unsigned subtraction from wrapping.
  const std::string rel(259 - dir_.path().size(), 'r');
  EXPECT_EQ(Normalize(rel.c_str()), "");
}

TEST(NormalizeDeathTest, EmptyOrNullPathIsFatal) {
  // An empty path ends the program, unlike an overlong one, which callers can detect by the empty
  // result.
  EXPECT_EXIT(Normalize(""), testing::ExitedWithCode(69), "Empty path passed to normalize");
  EXPECT_EXIT(Normalize(nullptr), testing::ExitedWithCode(69), "aborting at line");
}

// ---- openFile -------------------------------------------------------------

TEST_F(FilesTest, WritingCreatesMissingDirectories) {
  // None of the three directories exists yet; opening for writing has to make them all.
  const std::string name = dir_ / "spool/sys/C/x";
  FilePtr f = openFile(name.c_str(), "w");
  ASSERT_TRUE(f);
  fputs("data", f.get());
  // Closes the stream, which writes out its buffer; without this the file could still read as
  // empty.
  f.reset();
  EXPECT_EQ(readFile(name), "data");
  // Only '/' separates: a name without one gets no directories.
  ASSERT_EQ(chdir((dir_ / "spool").c_str()), 0);
  // Reading must create nothing. Opening for writing then makes one file whose name contains the
  // backslash, although Normalize would turn it into a slash.
  EXPECT_FALSE(openFile("nodir\\x", "r"));
  EXPECT_TRUE(openFile("nodir\\x", "w"));
  EXPECT_TRUE(exists(dir_ / "spool/nodir\\x"));
  EXPECT_FALSE(exists(dir_ / "spool/nodir"));
}

TEST_F(FilesTest, ReadingAMissingFileAnswersAtOnceWithoutMessage) {
  // Checked both ways because multitask makes opens wait for files held by others; a missing file
  // must not be waited for in either setting.
  for (unsigned char multitask : {0, 1}) {
    node.options[F_MULTITASK] = multitask;
    applyConfiguration();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    errno = 0;
    FilePtr f = openFile((dir_ / "nothing").c_str(), "r");
    // Saved at once, because ending the captures makes calls that may change errno.
    const int error = errno;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(f);
    EXPECT_EQ(error, ENOENT);
  }
  node.options[F_MULTITASK] = 0;
  applyConfiguration();
}

TEST_F(FilesTest, PermissionDeniedIsNeverWaitedFor) {
  // Under "multitask" a file another process holds is retried; one this
  // user may not open is not: the first failure is the answer.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to open as another user";
  writeFile(dir_ / "private", "secret");
  // The file belongs to root and is closed to everyone else, while the scratch directory is opened
  // to all, so that the refusal comes from the file.
  ASSERT_EQ(chmod((dir_ / "private").c_str(), 0600), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  node.options[F_MULTITASK] = 1;
  applyConfiguration();
  for (const char *mode : {"r", "a"}) {
    SCOPED_TRACE(mode);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child's messages go into the pipe, where the parent can count them.
      dup2(err[1], STDERR_FILENO);
      // The group has to be changed first; once the user id is dropped the process may no longer
      // change it.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
      errno = 0;
      FilePtr f = openFile((dir_ / "private").c_str(), mode);
      // 0 means refused with EACCES, 11 that the file opened and 12 that another error was
      // reported.
      _exit(f ? 11 : errno == EACCES ? 0 : 12);
    }
    // The parent must close its copy of the write end, or the read loop below would never see the
    // end of the data.
    close(err[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string said;
    char chunk[256];
    for (ssize_t n; (n = read(err[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<size_t>(n));
    close(err[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // One attempt at most reported, no retries.
    size_t reports = 0;
    // Each search resumes one character after the last match, so every report is counted once.
    for (size_t p = said.find("Permission denied"); p != std::string::npos;
         p = said.find("Permission denied", p + 1))
      ++reports;
    EXPECT_LE(reports, 1u) << said;
  }
  node.options[F_MULTITASK] = 0;
  applyConfiguration();
}

TEST_F(FilesTest, OpenFlagsAndLimits) {
  writeFile(dir_ / "target", "secret");
  ASSERT_EQ(symlink((dir_ / "target").c_str(), (dir_ / "link").c_str()), 0);
  errno = 0;
  // The link is refused even though its target exists and could be opened.
  EXPECT_FALSE(openFile((dir_ / "link").c_str(), "a", OPEN_NOFOLLOW));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_TRUE(openFile((dir_ / "link").c_str(), "r"));  // without the flag links are followed

  errno = 0;
  // Mode "w" would empty the file. The exclusive flag has to fail before that, so the contents are
  // compared afterwards.
  EXPECT_FALSE(openFile((dir_ / "target").c_str(), "w", OPEN_EXCLUSIVE));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(readFile(dir_ / "target"), "secret");

  // The returned stream is a temporary and closes at the end of the statement; the empty file it
  // leaves is enough to check the mode.
  ASSERT_TRUE(openFile((dir_ / "private").c_str(), "w", OPEN_EXCLUSIVE | OPEN_PRIVATE));
  struct stat st;
  ASSERT_EQ(stat((dir_ / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // 260 characters, the same limit as in Normalize, here reported through errno.
  const std::string tooLong = "/" + std::string(259, 'n');
  errno = 0;
  EXPECT_FALSE(openFile(tooLong.c_str(), "r"));
  EXPECT_EQ(errno, ENAMETOOLONG);

  FilePtr append = openFile((dir_ / "target").c_str(), "a");
  ASSERT_TRUE(append);
  fputs("+", append.get());
  append.reset();
  EXPECT_EQ(readFile(dir_ / "target"), "secret+");
}

TEST_F(FilesTest, MakeDirectoryAndRename) {
  // An empty path counts as success, so a name without a directory part needs no special case.
  EXPECT_EQ(makeDirectory(""), 0);
  EXPECT_EQ(makeDirectory((dir_ / "a/b/c").c_str()), 0);
  EXPECT_TRUE(exists(dir_ / "a/b/c"));
  // An existing directory gives -1, so this result alone does not mean that the directory is
  // missing.
  EXPECT_EQ(makeDirectory((dir_ / "a/b/c").c_str()), -1);  // exists already

  writeFile(dir_ / "from", "moved");
  // The missing target directories are created on the way, as when opening for writing.
  EXPECT_EQ(renameFile((dir_ / "from").c_str(), (dir_ / "new/dir/to").c_str()), 0);
  EXPECT_EQ(readFile(dir_ / "new/dir/to"), "moved");
  EXPECT_NE(renameFile((dir_ / "absent").c_str(), (dir_ / "x").c_str()), 0);
}

TEST_F(FilesTest, MakeFileNameJoinsWithSlashes) {
  // Backslashes in the name are turned into slashes, so this one gains two directory levels.
  EXPECT_EQ(makeFileName("/var/spool", "sys\\C\\x"), "/var/spool/sys/C/x");
}

// ---- directories ----------------------------------------------------------

TEST_F(FilesTest, PushAndPopRestoreTheDirectory) {
  // The tests compare with the depth found at the start, so they do not depend on the stack being
  // empty.
  const int depth = pushDepth();
  PushDir((dir_ / "made/on/demand").c_str());  // created when missing
  EXPECT_EQ(currentDirectory, dir_ / "made/on/demand");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), dir_ / "made/on/demand");
  // Pushing "." stays in place but still takes a level, so two pops are needed to get back.
  PushDir(".");
  EXPECT_EQ(currentDirectory, dir_ / "made/on/demand");
  EXPECT_EQ(pushDepth(), depth + 2);
  PopDir();
  PopDir();
  EXPECT_EQ(pushDepth(), depth);
  EXPECT_EQ(currentDirectory, dir_.path());
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), dir_.path());
}

TEST_F(FilesTest, ChangedirReportsAFailure) {
  EXPECT_EQ(changedir(""), 0);
  // A plain file where a directory is expected gives "Not a directory" and not the error for a
  // missing name.
  writeFile(dir_ / "plain", "");
  testing::internal::CaptureStdout();
  EXPECT_EQ(changedir((dir_ / "plain/sub").c_str()), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("chdir: Not a directory"), std::string::npos);
}

TEST(DirectoryStackDeathTest, OverflowAndUnderflowAreFatal) {
  // Both blocks run in child processes, so the stack of the test program is not changed. Eleven
  // pushes must overflow it.
  EXPECT_EXIT(
      {
        for (int i = 0; i < 11; ++i) PushDir(".");
      },
      testing::ExitedWithCode(69), "aborting at line [0-9]+ in file lib/files/directory_stack.cpp");
  EXPECT_EXIT(
      {
        while (pushDepth() > 0) PopDir();
        PopDir();
      },
      testing::ExitedWithCode(69), "aborting at line [0-9]+ in file lib/files/directory_stack.cpp");
}

// ---- temporary names ------------------------------------------------------

TEST_F(FilesTest, TemporaryNameFormat) {
  // The test does not create this directory itself, and the file has to exist in it after the
  // call.
  const std::string tmp = dir_ / "tmp";
  // The path is escaped first, since a dot or plus sign in the scratch directory's name would
  // otherwise act as a pattern.
  const std::regex form(std::regex_replace(tmp, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                        "/vorn[0-9a-f]{4,}\\.tmp");
  // With and without a trailing slash the name must have the same form, with no doubled slash.
  for (const std::string &dir : {tmp, tmp + "/"}) {
    // Points into the loop's string and is valid only as long as that string; TearDown clears it.
    node.tempdir = dir.c_str();
    applyConfiguration();
    const std::string name = makeTempName("tmp");
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    struct stat st;
    ASSERT_EQ(lstat(name.c_str(), &st), 0);  // created, so that nobody else takes it
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
}

TEST_F(FilesTest, TemporaryNamesSkipEveryExistingName) {
  node.tempdir = dir_.path().c_str();
  applyConfiguration();
  const std::string first = makeTempName("log");
  ASSERT_FALSE(first.empty());
  // Reads the digits after "vorn" as hexadecimal and stops at the dot: vorn00ff.log gives 255.
  const unsigned long n = std::stoul(first.substr(first.rfind("vorn") + 4), nullptr, 16);
  // Builds the name for a given number in the same format, with at least four digits: 256 becomes
  // vorn0100.log.
  auto nameOf = [&](unsigned long k) {
    char hex[24];
    snprintf(hex, sizeof hex, "%.4lx", k);
    return dir_.path() + "/vorn" + hex + ".log";
  };
  // Another process took the next name; a planted link holds the one after.
  writeFile(nameOf(n + 1), "theirs");
  // The link's target does not exist. Creating a file through the link would make "elsewhere"
  // appear, which is checked below.
  ASSERT_EQ(symlink((dir_ / "elsewhere").c_str(), nameOf(n + 2).c_str()), 0);
  const std::string next = makeTempName("log");
  // n + 1 and n + 2 are taken, so the next name is n + 3, and the other process's file keeps its
  // contents.
  EXPECT_EQ(next, nameOf(n + 3));
  EXPECT_EQ(readFile(nameOf(n + 1)), "theirs");
  EXPECT_FALSE(exists(dir_ / "elsewhere"));
  // Every name of a run is different.
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) names.insert(makeTempName("log"));
  EXPECT_EQ(names.size(), 50u);
}

// ---- stater ---------------------------------------------------------------

TEST_F(FilesTest, Stater) {
  writeFile(dir_ / "sized", "12345");
  struct stat st;
  ASSERT_EQ(stat((dir_ / "sized").c_str(), &st), 0);
  // A start value that no file has, so the 5 must have been written by the call.
  long size = -1;
  EXPECT_EQ(stater((dir_ / "sized").c_str(), &size), st.st_mtime);
  EXPECT_EQ(size, 5);
  testing::internal::CaptureStdout();
  // For a missing file the result is -1 and the size is set to 0, replacing the 5 from before.
  EXPECT_EQ(stater((dir_ / "absent").c_str(), &size), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(size, 0);
  EXPECT_NE(out.find("cannot stat " + (dir_ / "absent")), std::string::npos) << out;
}

// ---- directory listing ----------------------------------------------------

std::set<std::string> listing(const std::string &dir, const char *pattern) {
  std::set<std::string> names;
  DirSearch *search = ndir::opendir(dir.c_str(), pattern);
  if (search == nullptr) return names;
  while (const DirEntry *e = ndir::readdir(search)) {
    // Copied into the set at once, so nothing depends on the entry after the next readdir.
    names.insert(e->d_name);
  }
  ndir::closedir(search);
  return names;
}

TEST_F(FilesTest, ListsRegularFilesOnly) {
  const std::string spool = dir_ / "C";
  ASSERT_EQ(mkdir(spool.c_str(), 0777), 0);
  writeFile(spool + "/C.sysAn1234", "work");
  writeFile(spool + "/-k&5olc", "");
  writeFile(spool + "/Mixed.Case", "");
  ASSERT_EQ(mkdir((spool + "/subdir").c_str(), 0777), 0);
  ASSERT_EQ(symlink("C.sysAn1234", (spool + "/alias").c_str()), 0);

  const std::set<std::string> all = {"C.sysAn1234", "-k&5olc", "Mixed.Case"};
  // "*.*" stands for all names, even "-k&5olc", which has no dot. The subdirectory is left out,
  // and so is the link, although it points at a regular file.
  EXPECT_EQ(listing(spool, "*.*"), all);
  EXPECT_EQ(listing(spool + "/", "*"), all);
  EXPECT_EQ(listing(spool, "C.*"), (std::set<std::string>{"C.sysAn1234"}));
  EXPECT_EQ(listing(spool, "*.zz"), std::set<std::string>{});

  DirSearch *search = ndir::opendir(spool.c_str(), "C.*");
  ASSERT_NE(search, nullptr);
  const DirEntry *e = ndir::readdir(search);
  ASSERT_NE(e, nullptr);
  // The size comes with the entry: four bytes for "work".
  EXPECT_EQ(e->d_size, 4);
  EXPECT_EQ(ndir::readdir(search), nullptr);
  ndir::closedir(search);
}

TEST_F(FilesTest, MissingOrEmptyDirectoryGivesNone) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(ndir::opendir((dir_ / "absent").c_str(), "*.*"), nullptr);
  ASSERT_EQ(mkdir((dir_ / "empty").c_str(), 0777), 0);
  // An empty directory looks the same as a missing one, and neither prints a message.
  EXPECT_EQ(ndir::opendir((dir_ / "empty").c_str(), "*.*"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(DirectoryListingDeathTest, ReadingWithoutASearchIsFatal) {
  // A null from opendir must be checked before going on; passing it to either call ends the
  // program.
  EXPECT_EXIT(ndir::readdir(nullptr), testing::ExitedWithCode(69), "readdir: No directory open to read");
  EXPECT_EXIT(ndir::closedir(nullptr), testing::ExitedWithCode(69), "closedir: No directory open");
}

// ---- directories walked without following links ----

TEST_F(FilesTest, WalksBelowADirectoryNeverFollowLinksNorLeaveIt) {
  // Sets up one link that leaves the tree (a/link to out), one that stays within it (a/b/inside to
  // c) and a plain file. The relative names work because SetUp changed into the scratch directory.
  ASSERT_EQ(system("mkdir -p a/b/c out && ln -s ../out a/link && ln -s c a/b/inside && touch a/file"), 0);
  const UniqueFd anchor = openDirectory(dir_.path().c_str());
  ASSERT_TRUE(anchor.valid());
  struct Case {
    const char *relative;
    MissingDirectories missing;
    int error;               // 0: opened to the end
    const char *notReached;  // what is left when it stopped
  };
  // When a walk stops, the rest of the path starts at the component that could not be entered:
  // "a/link/x" leaves "link/x". Doubled slashes are accepted, while "." and ".." are refused with
  // EINVAL.
  const Case cases[] = {
      {"", MissingDirectories::Fail, 0, ""},
      {"a/b/c", MissingDirectories::Fail, 0, ""},
      {"a//b", MissingDirectories::Fail, 0, ""},
      {"a/link", MissingDirectories::Fail, ELOOP, "link"},
      {"a/link/x", MissingDirectories::Create, ELOOP, "link/x"},
      {"a/b/inside", MissingDirectories::Fail, ELOOP, "inside"},  // even a link that stays inside
      {"a/file/x", MissingDirectories::Fail, ENOTDIR, "file/x"},
      {"a/new/deeper", MissingDirectories::Fail, ENOENT, "new/deeper"},
      {"a/../out", MissingDirectories::Fail, EINVAL, "../out"},
      {"a/./b", MissingDirectories::Fail, EINVAL, "./b"},
  };
  // Both functions have to give the same answers, so every case runs through each of them.
  for (const auto walk : {openBeneath, openBeneathByComponents}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.relative);
      const BeneathResult result = walk(anchor.get(), c.relative, c.missing);
      EXPECT_EQ(result.error, c.error);
      if (c.error == 0) {
        EXPECT_TRUE(result.directory.valid());
      } else {
        EXPECT_EQ(result.missing, c.notReached);
      }
    }
  }
  // Comes after the loop because the ENOENT case above needs a/new to be absent.
  const BeneathResult made = openBeneath(anchor.get(), "a/new/deeper", MissingDirectories::Create);
  EXPECT_EQ(made.error, 0);
  struct stat info;
  EXPECT_EQ(stat("a/new/deeper", &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // Shows that the Create case through a/link made nothing in the directory the link points to.
  EXPECT_FALSE(exists("out/x"));
}

TEST_F(FilesTest, AncestryRunsFromTheDirectoryToTheRoot) {
  ASSERT_EQ(system("mkdir -p a/b"), 0);
  const UniqueFd b = openDirectory((dir_.path() + "/a/b").c_str());
  ASSERT_TRUE(b.valid());
  // The first entry is the directory itself, followed by its parent and so on up to the root, so
  // at least three are expected for a/b.
  const std::vector<struct stat> chain = ancestry(b.get());
  struct stat root, a, self;
  ASSERT_EQ(stat("/", &root), 0);
  ASSERT_EQ(stat("a", &a), 0);
  ASSERT_EQ(stat("a/b", &self), 0);
  ASSERT_GE(chain.size(), 3u);
  EXPECT_TRUE(sameFile(chain[0], self));
  EXPECT_TRUE(sameFile(chain[1], a));
  EXPECT_TRUE(sameFile(chain.back(), root));
}

TEST(UserAccess, JudgedFromTheModeAsTheKernelDoes) {
  struct Case {
    uid_t user;
    uid_t owner;
    gid_t group;
    mode_t mode;
    int wanted;
    bool allowed;
  };
  const uid_t nobody = 65534;
  const gid_t nogroup = 65534;
  // Exactly one class of bits decides, in the order owner, group, others: with 0066 the owner may
  // not read although others may. Root passes for reading and writing but needs an execute bit
  // somewhere to execute a regular file.
  const Case cases[] = {
      {nobody, nobody, 0, 0600, R_OK, true},        // owner bits
      {nobody, nobody, 0, 0066, R_OK, false},       // the owner's bits decide, not the others'
      {nobody, 0, 0, 0640, R_OK, false},            // neither owner nor in the group
      {nobody, 0, 0, 0604, R_OK, true},             // others
      {nobody, 0, 0, 0755 | S_IFDIR, W_OK, false},  // a directory not writable
      {nobody, 0, 0, 0777 | S_IFDIR, W_OK | X_OK, true},
      {nobody, 0, nogroup, 0070, R_OK | W_OK, true},  // the account's primary group
      {0, nobody, nogroup, 0000, R_OK | W_OK, true},  // root reads and writes anything
      {0, nobody, nogroup, 0644, X_OK, false},        // but executes only what has an x bit
      {0, nobody, nogroup, 0700 | S_IFDIR, X_OK, true},
  };
  for (const Case &c : cases) {
    // No real files are involved; owner, group and mode are all that is filled in.
    struct stat info {};
    info.st_uid = c.owner;
    info.st_gid = c.group;
    info.st_mode = c.mode;
    // std::oct stays in force for the rest of the message; the wanted access is below 8 and reads
    // the same in either base.
    SCOPED_TRACE(testing::Message() << c.user << " " << std::oct << c.mode << " " << c.wanted);
    EXPECT_EQ(userMayAccess(c.user, info, c.wanted), c.allowed);
  }
}

}  // namespace

// The one rule for stale temporary files: only the daemon's own names, only
// regular files, only what no process holds, never through a link.
TEST(StaleTemporaryFiles, RemovesOnlyUnheldFilesOfTheDaemonsNaming) {
  // A writable array, because mkdtemp replaces the Xs in place.
  char dir[] = "/tmp/vorn-stale.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string root = dir;
  const int rootFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);
  // Creates a file and closes it at once, so no process holds it. O_EXCL makes a name used twice
  // fail.
  auto make = [&](const std::string &name) {
    const int fd = open((root + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  };
  // A file a running writer holds: created the way the daemon creates it.
  std::string heldLeaf;
  // The open descriptor is what keeps the file held, so both stay open until the cleaning runs are
  // over.
  const int held = createHeldTempFileAt(rootFd, 0600, heldLeaf);
  ASSERT_GE(held, 0);
  std::string heldByPath;
  const int heldToo = createHeldTempFile(root, 0600, heldByPath);
  ASSERT_GE(heldToo, 0);
  make("vorn1234.tmp");  // left by a writer that died
  make("vorn0badc0de.tmp");
  make("vorn1234.log");  // not the daemon's temporary naming: never touched
  make("vornq1a2b3c");
  make("vornABCD.tmp");
  make("report.tmp");
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0700), 0);
  make("sub/vorn5678.tmp");
  // The link has a name of the right form but is no regular file; neither it nor its target may be
  // removed.
  ASSERT_EQ(symlink((root + "/report.tmp").c_str(), (root + "/vorn9999.tmp").c_str()), 0);

  // The order matters, since each run works on what the previous one left. With a minimum age of
  // 3600 seconds, three unheld files count as recent: two at the top and one in sub. The dry run
  // must leave its two for the next case, and after that only the one in sub remains. The two held
  // files are reported as held every time.
  const struct {
    CleanDepth depth;
    time_t minimumAge;
    bool dryRun;
    std::set<std::string> removed;
    size_t held;
    size_t recent;
  } cases[] = {
      // Nothing is old enough: all unheld ones are recent.
      {CleanDepth::wholeTree, 3600, false, {}, 2, 3},
      // A dry run names them and removes nothing.
      {CleanDepth::topOnly, 0, true, {"vorn1234.tmp", "vorn0badc0de.tmp"}, 2, 0},
      // The top directory alone, then the whole tree.
      {CleanDepth::topOnly, 0, false, {"vorn1234.tmp", "vorn0badc0de.tmp"}, 2, 0},
      {CleanDepth::wholeTree, 0, false, {"sub/vorn5678.tmp"}, 2, 0},
  };
  for (const auto &c : cases) {
    CleanReport report;
    // One of the two roots does not exist, which must not count as an error.
    cleanTemporaryFiles({root, root + "/missing"}, c.minimumAge, c.dryRun, report, c.depth);
    std::set<std::string> removed;
    // Cuts off the root and the slash, so that the paths compare with the short names in the
    // table.
    for (const std::string &path : report.removed) removed.insert(path.substr(root.size() + 1));
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(report.held.size(), c.held);
    EXPECT_EQ(report.recent.size(), c.recent);
    EXPECT_TRUE(report.errors.empty());
  }
  for (const char *kept : {"vorn1234.log", "vornq1a2b3c", "vornABCD.tmp", "report.tmp", "vorn9999.tmp"}) {
    struct stat info;
    EXPECT_EQ(lstat((root + "/" + kept).c_str(), &info), 0) << kept;
  }
  EXPECT_EQ(access((root + "/" + heldLeaf).c_str(), F_OK), 0);
  EXPECT_EQ(access(heldByPath.c_str(), F_OK), 0);
  EXPECT_EQ(access((root + "/vorn1234.tmp").c_str(), F_OK), -1);

  // The writer ends (however it ends): its file is stale from then on.
  close(held);
  close(heldToo);
  CleanReport report;
  // A fresh report, so the count of two covers this run alone.
  cleanTemporaryFiles({root}, 0, false, report, CleanDepth::topOnly);
  EXPECT_EQ(report.removed.size(), 2u);
  EXPECT_EQ(access((root + "/" + heldLeaf).c_str(), F_OK), -1);
  close(rootFd);
  EXPECT_EQ(system(("rm -rf " + root).c_str()), 0);
}
