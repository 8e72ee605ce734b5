// Two nodes in one conversation: each end a process running the dispatcher
// with its own configuration, spool and permissions, work queued with the
// queueing command or written as work files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>

#include "session/conversation.h"
#include "support/protocol_harness.h"
#include "support/transfer_support.h"
#include "transfer/transfer.h"
#include "session/features.h"
#include "tables/received_files.h"

using namespace xfer_test;
namespace fs = std::filesystem;

namespace {

class XferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-xfer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base = fs::canonical(pattern).string();
    alpha = std::make_unique<Node>(base, "alpha", "beta");
    beta = std::make_unique<Node>(base, "beta", "alpha");
    here = fs::current_path().string();
  }
  void TearDown() override {
    // A test that loaded a node in this process works in its spool.
    if (chdir(here.c_str()) != 0) ADD_FAILURE() << here;
    // VORN_KEEP_TEST_FILES keeps the nodes for a look at their logs.
    if (getenv("VORN_KEEP_TEST_FILES") != nullptr) {
      printf("nodes kept in %s\n", base.c_str());
      return;
    }
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }

  // Puts a file with deterministic contents into a node's directory.
  std::vector<unsigned char> put(const Node &end, const std::string &relative, size_t size, uint64_t seed) {
    std::vector<unsigned char> bytes = harness::fileBytes(seed, size);
    writeBytes(end.path(relative), bytes);
    return bytes;
  }

  void queueOk(const Node &end, const std::vector<std::string> &arguments) {
    std::string output;
    ASSERT_EQ(end.queue(arguments, &output), 0) << output << readFile(end.path("stderr.txt"));
  }

  // Every node's diagnostics, for failure messages.
  std::string logs() const {
    return "---- alpha log\n" + alpha->log() + "---- alpha stderr\n" + readFile(alpha->path("stderr.txt")) +
           "---- beta log\n" + beta->log() + "---- beta stderr\n" + readFile(beta->path("stderr.txt"));
  }

  void expectNoTemporaryFiles() {
    for (const Node *end : {alpha.get(), beta.get()}) {
      EXPECT_TRUE(tempFilesBelow(end->path("pub")).empty()) << end->name;
      EXPECT_TRUE(tempFilesBelow(end->path("recv")).empty()) << end->name;
      EXPECT_TRUE(tempFilesBelow(end->path("spool")).empty()) << end->name;
    }
  }

  std::string base, here;
  std::unique_ptr<Node> alpha, beta;
};

// ---- files both ways in one call, over each protocol ----

struct Link {
  char letter;
  testline::Transport transport;
};

class Exchange : public XferTest, public ::testing::WithParamInterface<Link> {};

TEST_P(Exchange, FilesQueuedOnBothSidesCrossInOneConversation) {
  const Link link = GetParam();
  const auto a = put(*alpha, "data/a.bin", 100000, 1);
  const auto b = put(*alpha, "data/b.bin", 0, 2);
  const auto c = put(*beta, "pub/c.bin", 5000, 3);
  const auto d = put(*beta, "data/d.bin", 70001, 4);
  queueOk(*alpha, {"-o", "d", "beta", "send", alpha->path("data/a.bin"), "~/from-alpha/"});
  queueOk(*alpha, {"-c", "beta", "send", alpha->path("data/b.bin"), "~/b.bin"});
  queueOk(*alpha, {"beta", "fetch", "~/c.bin", alpha->path("recv") + "/"});
  queueOk(*beta, {"alpha", "send", beta->path("data/d.bin"), "d.bin"});

  Conversation how;
  how.letter = link.letter;
  how.transport = link.transport;
  how.limitSeconds = 100;
  const Outcome outcome = converse(*alpha, *beta, how);
  ASSERT_TRUE(outcome.finished()) << outcome.callerExit << " " << outcome.answererExit << "\n" << logs();

  EXPECT_EQ(readBytes(beta->path("pub/from-alpha/a.bin")), a) << logs();
  EXPECT_TRUE(exists(beta->path("pub/b.bin")));
  EXPECT_EQ(readBytes(beta->path("pub/b.bin")), b);
  EXPECT_EQ(readBytes(alpha->path("recv/c.bin")), c);
  EXPECT_EQ(readBytes(alpha->path("pub/d.bin")), d);

  // Nothing left queued: the work files and the spooled copies are gone,
  // the direct source stays.
  EXPECT_TRUE(filesBelow(alpha->path("spool/beta")).empty());
  EXPECT_TRUE(filesBelow(beta->path("spool/alpha")).empty());
  EXPECT_TRUE(exists(alpha->path("data/b.bin")));
  expectNoTemporaryFiles();

  EXPECT_NE(alpha->log().find("sbreak: Switch into slave mode"), std::string::npos);
  EXPECT_NE(beta->log().find("schkdir: Switch into master mode"), std::string::npos);

  const EndResult caller = alpha->result(), answerer = beta->result();
  ASSERT_TRUE(caller.reported && answerer.reported);
  EXPECT_EQ(caller.filesSent, 2u);
  EXPECT_EQ(caller.filesReceived, 2u);
  EXPECT_EQ(answerer.filesSent, 2u);
  EXPECT_EQ(answerer.filesReceived, 2u);
  EXPECT_GE(caller.bytesSent, 100000u);
  EXPECT_GE(caller.bytesReceived, 75001u);
  EXPECT_EQ(caller.status, 20);  // calledThisRun
  EXPECT_EQ(answerer.status, 20);
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, Exchange,
    ::testing::Values(Link{'g', testline::Transport::socketpair}, Link{'g', testline::Transport::pty},
                      Link{'G', testline::Transport::socketpair}, Link{'f', testline::Transport::pty},
                      Link{'t', testline::Transport::socketpair}, Link{'e', testline::Transport::socketpair}),
    [](const ::testing::TestParamInfo<Link> &info) {
      return std::string(1, info.param.letter == 'G' ? 'B' : info.param.letter) + "_" +
             testline::transportName(info.param.transport);
    });

// ---- grades ----

struct GradeCase {
  char limit;
  const char *sent;  // grades expected to arrive
};

class Grades : public XferTest, public ::testing::WithParamInterface<GradeCase> {};

TEST_P(Grades, OnlyWorkWithinTheLimitIsSentAfterTheFirstPass) {
  const GradeCase test = GetParam();
  const std::string grades = "ACDa";
  for (char grade : grades) {
    const std::string name = std::string("g") + grade + ".bin";
    put(*alpha, "data/" + name, 300, static_cast<uint64_t>(grade));
    queueOk(*alpha, {"-g", std::string(1, grade), "beta", "send", alpha->path("data/" + name), name});
  }
  Conversation how;
  how.callerGrade = test.limit;
  ASSERT_TRUE(converse(*alpha, *beta, how).finished()) << logs();
  std::string arrived;
  for (char grade : grades)
    if (exists(beta->path(std::string("pub/g") + grade + ".bin"))) arrived += grade;
  EXPECT_EQ(arrived, test.sent);
  EXPECT_EQ(alpha->workFiles().size(), grades.size() - arrived.size());
}

INSTANTIATE_TEST_SUITE_P(Limits, Grades,
                         ::testing::Values(GradeCase{'z', "ACDa"}, GradeCase{'D', "ACD"},
                                           // The first pass always uses "firstGrade" C.
                                           GradeCase{'B', "AC"}, GradeCase{'0', "AC"}),
                         [](const ::testing::TestParamInfo<GradeCase> &info) {
                           return std::string("limit_") + info.param.limit;
                         });

// ---- refusals ----

TEST_F(XferTest, RefusalsAreAnsweredAndTheConversationGoesOn) {
  fs::create_directories(beta->path("secret"));
  put(*beta, "secret/y.bin", 100, 5);
  put(*alpha, "data/x.bin", 100, 6);
  const auto good = put(*alpha, "data/good.bin", 2000, 7);
  const std::string x = alpha->path("data/x.bin");
  queueOk(*alpha, {"beta", "send", x, beta->path("secret/x.bin")});  // outside WRITE: SN2
  queueOk(*alpha, {"beta", "send", x, "C.betaC0001"});               // a work file: SN2
  queueOk(*alpha, {"-c", "beta", "send", x, "D.bad{name"});          // cannot be mapped: SN2
  queueOk(*alpha, {"beta", "fetch", beta->path("secret/y.bin"), alpha->path("recv/y.bin")});  // RN2
  queueOk(*alpha, {"beta", "fetch", "~/", alpha->path("recv/dir.bin")});           // a directory: RN2
  queueOk(*alpha, {"beta", "fetch", "~/missing.bin", alpha->path("recv/m.bin")});  // RN2
  queueOk(*alpha, {"beta", "fetch", "~/c.bin", alpha->path("tmp/c.bin")});  // refused here, never asked
  queueOk(*alpha, {"-g", "Z", "beta", "send", alpha->path("data/good.bin"), "~/good.bin"});

  ASSERT_TRUE(converse(*alpha, *beta, Conversation{}).finished()) << logs();
  const std::string log = alpha->log();
  EXPECT_EQ(countOf(log, "ssfile: Remote host rejected file"), 3u) << log;
  EXPECT_EQ(countOf(log, "srfile: Remote host denied access to file"), 3u) << log;
  EXPECT_EQ(countOf(beta->log(), ">>> SN2"), 3u);
  EXPECT_EQ(countOf(beta->log(), ">>> RN2"), 3u);
  EXPECT_EQ(countOf(beta->log(), "<<< R "), 3u);
  EXPECT_NE(beta->log().find("rrfile: Work file \"C.betaC0001\" from alpha refused"), std::string::npos);
  EXPECT_EQ(readBytes(beta->path("pub/good.bin")), good);
  EXPECT_FALSE(exists(beta->path("secret/x.bin")));
  EXPECT_FALSE(exists(alpha->path("recv/y.bin")));
  EXPECT_FALSE(exists(alpha->path("tmp/c.bin")));
  // Refused requests are dropped with their work files.
  EXPECT_TRUE(alpha->workFiles().empty());
  expectNoTemporaryFiles();
}

// A link planted in a public directory leads nowhere: a fetch through it
// is refused, and a file sent to its name replaces the link itself.
TEST_F(XferTest, SymbolicLinksInTheLastComponentAreNotFollowed) {
  fs::create_directories(beta->path("secret"));
  const auto secret = put(*beta, "secret/y.bin", 100, 15);
  fs::create_symlink(beta->path("secret/y.bin"), beta->path("pub/read-link.bin"));
  fs::create_symlink(beta->path("secret/y.bin"), beta->path("pub/write-link.bin"));
  const auto x = put(*alpha, "data/x.bin", 300, 16);
  queueOk(*alpha, {"beta", "fetch", "~/read-link.bin", alpha->path("recv/y.bin")});
  queueOk(*alpha, {"beta", "send", alpha->path("data/x.bin"), "~/write-link.bin"});
  ASSERT_TRUE(converse(*alpha, *beta, Conversation{}).finished()) << logs();
  EXPECT_NE(alpha->log().find("srfile: Remote host denied access to file ~/read-link.bin, reason 2"),
            std::string::npos);
  EXPECT_FALSE(exists(alpha->path("recv/y.bin")));
  EXPECT_FALSE(fs::is_symlink(beta->path("pub/write-link.bin")));
  EXPECT_EQ(readBytes(beta->path("pub/write-link.bin")), x);
  EXPECT_EQ(readBytes(beta->path("secret/y.bin")), secret);
}

TEST_F(XferTest, RequestNoRefusesEveryFetchButTakesFiles) {
  beta->configure("MACHINE=alpha LOGNAME=Ualpha READ=" + beta->path("pub") + " WRITE=" + beta->path("pub") +
                  " REQUEST=no SENDFILES=yes");
  put(*beta, "pub/c.bin", 100, 8);
  const auto x = put(*alpha, "data/x.bin", 100, 9);
  queueOk(*alpha, {"beta", "fetch", "~/c.bin", alpha->path("recv/c.bin")});
  queueOk(*alpha, {"beta", "send", alpha->path("data/x.bin"), "~/x.bin"});
  ASSERT_TRUE(converse(*alpha, *beta, Conversation{}).finished()) << logs();
  EXPECT_NE(beta->log().find("REQUEST not enabled"), std::string::npos);
  EXPECT_NE(alpha->log().find("srfile: Remote host denied access to file ~/c.bin, reason 2"),
            std::string::npos);
  EXPECT_FALSE(exists(alpha->path("recv/c.bin")));
  EXPECT_EQ(readBytes(beta->path("pub/x.bin")), x);
}

TEST_F(XferTest, AnonymousCallerMayNotDeliverSpoolFiles) {
  beta->anonymousPeer = true;
  beta->configure("", "anonymouslogin=Any\n");
  const auto spooled = harness::fileBytes(10, 500);
  alpha->spoolData("D.alphaB0001", spooled);
  const auto x = put(*alpha, "data/x.bin", 300, 11);
  alpha->queueLines("C.betaB0001", "S D.alphaB0001 D.alphaB0001 uucp - D.alphaB0001 0600\n");
  queueOk(*alpha, {"beta", "send", alpha->path("data/x.bin"), "~/x.bin"});
  ASSERT_TRUE(converse(*alpha, *beta, Conversation{}).finished()) << logs();
  EXPECT_NE(alpha->log().find("ssfile: Remote host rejected file D.alphaB0001, reason 2"), std::string::npos);
  EXPECT_TRUE(tempFilesBelow(beta->path("spool")).empty());
  EXPECT_EQ(filesBelow(beta->path("spool")), std::vector<std::string>{"syslog"});
  EXPECT_EQ(readBytes(beta->path("pub/x.bin")), x);
}

TEST_F(XferTest, SpoolFilesArriveUnderTheirMappedNameReplacingAnOldCopy) {
  const auto data = harness::fileBytes(12, 9000);
  alpha->spoolData("D.alphaB0002", data);
  alpha->queueLines("C.betaB0002", "S D.alphaB0002 D.alphaB0002 uucp - D.alphaB0002 0600\n");
  // The same name as beta maps it for alpha, already there from before.
  const std::string target = beta->spoolData("D.alphaB0002", harness::fileBytes(13, 100));
  ASSERT_FALSE(target.empty());
  ASSERT_TRUE(converse(*alpha, *beta, Conversation{}).finished()) << logs();
  EXPECT_EQ(readBytes(target), data);
  EXPECT_NE(beta->log().find("Using temp name " + beta->path("spool/vorn")), std::string::npos);
  EXPECT_TRUE(filesBelow(alpha->path("spool/beta")).empty());
  expectNoTemporaryFiles();
}

// A data file the remote sends into the spool (for remote execution) is
// bound by "maxfilesize" as any received file is: refused at once when its
// announced size is too large, and given up as soon as more arrives than
// the limit when no size was announced.
TEST_F(XferTest, SpoolFilesFromTheRemoteAreBoundByTheSizeLimit) {
  beta->configure("", "maxfilesize=1\n");
  const size_t limit = 1 << 20;
  const auto exact = harness::fileBytes(30, limit);
  const auto over = harness::fileBytes(31, limit + 1);
  alpha->spoolData("D.alphaB0011", exact);
  alpha->spoolData("D.alphaB0012", over);
  alpha->spoolData("D.alphaB0013", over);
  // The unannounced one last: it ends the conversation.
  const std::string work = alpha->queueLines("C.betaB0011",
                                             "S D.alphaB0011 D.alphaB0011 uucp - D.alphaB0011 0600\n"
                                             "S D.alphaB0012 D.alphaB0012 uucp - D.alphaB0012 0600 \"\" " +
                                                 std::to_string(limit + 1) + "\n" +
                                                 "S D.alphaB0013 D.alphaB0013 uucp - D.alphaB0013 0600\n");
  Conversation how;
  how.limitSeconds = 100;
  converse(*alpha, *beta, how);
  // Only the file within the limit is in beta's spool.
  std::vector<std::string> stored;
  for (const std::string &file : filesBelow(beta->path("spool")))
    if (file != "syslog" && file.find("log") == std::string::npos) stored.push_back(file);
  ASSERT_EQ(stored.size(), 1u) << logs();
  EXPECT_EQ(readBytes(beta->path("spool/" + stored[0])), exact);
  EXPECT_NE(beta->log().find("rrfile: File \"D.alphaB0012\" from alpha of 1048577 bytes is larger than the "
                             "limit of 1048576, refused"),
            std::string::npos)
      << beta->log();
  EXPECT_NE(alpha->log().find("ssfile: Remote host rejected file D.alphaB0012, reason 4"), std::string::npos)
      << alpha->log();
  EXPECT_NE(beta->log().find("rdata: File from alpha larger than the limit of 1048576 bytes, refused"),
            std::string::npos)
      << beta->log();
  EXPECT_TRUE(tempFilesBelow(beta->path("spool")).empty());
  EXPECT_TRUE(exists(work));  // the refused files stay queued
}

// ---- size negotiation ----

// With sizes agreed in the handshake the receiver refuses a file too large
// for good ("SN7"), one that would not leave "freespace" free for now
// ("SN6"), and a fetch of a file larger than the master takes ("RN6"); the
// answer to a fetch carries the file's mode and size.
TEST_F(XferTest, SizesAgreedAreAnsweredBeforeTheData) {
  beta->configure("", "maxfilesize=1\n");
  fs::create_directories(beta->path("pub/in"));
  put(*beta, "pub/c.bin", 100, 90);
  const std::vector<xfer_test::Exchange> script = {
      {"S x ~/in/big uucp -C D.0 0644 \"\" 0x100001", "SN7"},
      {"S x ~/in/big uucp -C D.0 0644 dummy 1048577", "SN7"},  // a decimal size
      {"R ~/c.bin /x uucp - 0x10", "RN6"},
      {"HY", ""},
  };
  std::string why;
  EXPECT_TRUE(scriptedMaster(*beta, 't', script, &why, FEATURE_SIZES)) << why << logs();
  EXPECT_NE(beta->log().find("is larger than the limit of 1048576, refused"), std::string::npos)
      << beta->log();
  EXPECT_NE(beta->log().find("larger than alpha takes (16), refused"), std::string::npos) << beta->log();

  // A disk that must keep more free than it has: "not now".
  beta->configure("", "freespace=2147483647\n");
  fs::create_directories(beta->path("pub/in"));
  std::string why2;
  EXPECT_TRUE(scriptedMaster(*beta, 't', {{"S x ~/in/f uucp -C D.0 0644 \"\" 0x10", "SN6"}, {"HY", ""}},
                             &why2, FEATURE_SIZES))
      << why2 << logs();
  EXPECT_NE(beta->log().find("keeping freespace free"), std::string::npos) << beta->log();
  // Without sizes agreed the same file is refused as before ("SN4").
  std::string why3;
  EXPECT_TRUE(scriptedMaster(
      *beta, 't', {{"S x ~/in/f uucp -C D.0 0644 \"\" 0x7fffffffffffffff", "SN4"}, {"HY", ""}}, &why3))
      << why3 << logs();
  expectNoTemporaryFiles();
}

// The sending side of sizes: a file the receiver takes never (SN7) is
// dropped with its data and its requester told; one it has no room for now
// (SN6) stays queued; the sizes travel with the commands.
TEST_F(XferTest, ASizeRefusalDropsOrKeepsTheRequest) {
  beta->configure("", "maxfilesize=1\n");
  alpha->configure("", "mailprogram=" + alpha->path("bin/mail") + "\n");
  fs::create_directories(alpha->path("bin"));
  writeFile(alpha->path("bin/mail"), "#!/bin/sh\ncat >>" + alpha->path("notices") + "\n");
  chmod(alpha->path("bin/mail").c_str(), 0755);
  put(*alpha, "data/big.bin", (1 << 20) + 1, 91);
  put(*alpha, "data/small.bin", 1000, 92);
  queueOk(*alpha, {"-u", "carol", "beta", "send", alpha->path("data/big.bin"), "~/big.bin"});
  queueOk(*alpha, {"beta", "send", alpha->path("data/small.bin"), "~/small.bin"});
  Conversation how;
  how.features = FEATURE_SIZES;
  ASSERT_TRUE(converse(*alpha, *beta, how).finished()) << logs();
  EXPECT_TRUE(exists(beta->path("pub/small.bin")));
  EXPECT_FALSE(exists(beta->path("pub/big.bin")));
  EXPECT_NE(alpha->log().find("takes no file as large as ~/big.bin (1048577 bytes); the request is dropped"),
            std::string::npos)
      << alpha->log();
  // The size went with the command, in hexadecimal.
  EXPECT_NE(alpha->log().find(" 0x100001"), std::string::npos) << alpha->log();
  // Nothing of it is left in the queue; its requester was told.
  EXPECT_TRUE(filesBelow(alpha->path("spool/beta")).empty()) << logs();
  const std::string notice = readFile(alpha->path("notices"));
  EXPECT_NE(notice.find("To: carol"), std::string::npos) << notice;
  EXPECT_NE(notice.find("larger than it takes"), std::string::npos) << notice;

  // No room for now: it stays queued, with its data.
  beta->configure("", "freespace=2147483647\n");
  queueOk(*alpha, {"beta", "send", alpha->path("data/small.bin"), "~/later.bin"});
  ASSERT_TRUE(converse(*alpha, *beta, how).finished()) << logs();
  EXPECT_FALSE(exists(beta->path("pub/later.bin")));
  EXPECT_NE(alpha->log().find("has no room for ~/later.bin now; it stays queued"), std::string::npos)
      << alpha->log();
  EXPECT_EQ(alpha->workFiles().size(), 1u);
  EXPECT_EQ(filesBelow(alpha->path("spool/beta/D")).size(), 1u);
}

// ---- directory destinations and the "d" option ----

TEST_F(XferTest, DirectoryDestinationsAndTheCreateOption) {
  fs::create_directories(beta->path("pub/existing"));
  const auto x = put(*alpha, "data/x.bin", 1000, 14);
  const std::string source = alpha->path("data/x.bin");
  queueOk(*alpha, {"-o", "d", "beta", "send", source, "~/newdir/"});
  queueOk(*alpha, {"beta", "send", source, "~/nodir/y.bin"});  // no d: SN4
  queueOk(*alpha, {"beta", "send", source, "~/existing"});
  queueOk(*alpha, {"-o", "d", "beta", "send", source, "deep/er/z.bin"});
  ASSERT_TRUE(converse(*alpha, *beta, Conversation{}).finished()) << logs();
  EXPECT_EQ(readBytes(beta->path("pub/newdir/x.bin")), x);
  EXPECT_EQ(readBytes(beta->path("pub/existing/x.bin")), x);
  EXPECT_EQ(readBytes(beta->path("pub/deep/er/z.bin")), x);
  EXPECT_FALSE(exists(beta->path("pub/nodir")));
  EXPECT_NE(alpha->log().find("ssfile: Remote host rejected file ~/nodir/y.bin, reason 4"),
            std::string::npos);
  EXPECT_NE(beta->log().find("rrfile: cannot open file"), std::string::npos);
  EXPECT_NE(beta->log().find("rrfile: destination is directory \"" + beta->path("pub/existing") +
                             "\", adding \"x.bin\""),
            std::string::npos);
  expectNoTemporaryFiles();
}

// ---- a copy the receiver cannot store ----

TEST_F(XferTest, FailedCopyKeepsTheRequestQueuedWithItsData) {
  // The target beta computes is a directory: the rename fails, beta answers
  // CN and ends the conversation.
  fs::create_directories(beta->path("pub/dest/two.bin/inside"));
  const auto one = harness::fileBytes(20, 700);
  const std::string d1 = alpha->spoolData("D.alphaC0001", one);
  const std::string d2 = alpha->spoolData("D.alphaC0002", harness::fileBytes(21, 800));
  const std::string d3 = alpha->spoolData("D.alphaC0003", harness::fileBytes(22, 900));
  const std::string line2 = "S two.bin ~/dest uucp -C D.alphaC0002 0644";
  const std::string line3 = "S three.bin ~/three.bin uucp -C D.alphaC0003 0644";
  const std::string work = alpha->queueLines(
      "C.betaC0001", "S one.bin ~/one.bin uucp -C D.alphaC0001 0644\n" + line2 + "\n" + line3 + "\n");
  converse(*alpha, *beta, Conversation{});
  EXPECT_EQ(readBytes(beta->path("pub/one.bin")), one);
  EXPECT_NE(alpha->log().find("seof: Host was unable to save file after transmission"), std::string::npos)
      << logs();
  EXPECT_NE(beta->log().find("reof: Unable to rename"), std::string::npos);
  // The request that failed and the one after it stay queued; the one sent
  // is gone, with its data.
  EXPECT_EQ(readFile(work), line2 + "\n" + line3 + "\n");
  EXPECT_FALSE(exists(d1));
  EXPECT_TRUE(exists(d2));
  EXPECT_TRUE(exists(d3));
  EXPECT_EQ(alpha->result().filesSent, 1u);
  EXPECT_EQ(countOf(alpha->syslog(), "->"), 1u);
  EXPECT_TRUE(fs::is_directory(beta->path("pub/dest/two.bin/inside")));
  expectNoTemporaryFiles();
}

// ---- what a work file may name ----

// A spooled send names a data file of the queue and nothing else: a path, a
// link, a pipe or a file of another user in the data-file field is refused
// with one log line and stays queued for its owner, and the honest requests
// around it still cross in the same call.
TEST_F(XferTest, DataFileFieldNamesOnlyAFileOfTheQueue) {
  const auto secret = put(*alpha, "data/secret", 300, 30);
  const auto one = harness::fileBytes(31, 700);
  const auto four = harness::fileBytes(32, 900);
  alpha->spoolData("D.alphaC0001", one);
  alpha->spoolData("D.alphaC0004", four);
  fs::create_symlink(alpha->path("data/secret"), alpha->spooled("D.alphaC0002"));
  ASSERT_EQ(mkfifo(alpha->spooled("D.alphaC0003").c_str(), 0600), 0);
  const bool root = geteuid() == 0;
  if (root) {
    alpha->spoolData("D.alphaC0005", secret);
    ASSERT_EQ(chown(alpha->spooled("D.alphaC0005").c_str(), 4242, static_cast<gid_t>(-1)), 0);
  }
  const std::vector<std::string> refused = {
      "S secret ~/stolen1 uucp -C " + alpha->path("data/secret") + " 0644",
      "S secret ~/stolen2 uucp -C ../../data/secret 0644",
      "S secret ~/stolen3 uucp -C D.x/../../../data/secret 0644",
      "S secret ~/stolen4 uucp -C D.alphaC0002 0644",
      "S secret ~/stolen5 uucp -C D.alphaC0003 0644",
  };
  std::string lines = "S one.bin ~/one.bin uucp -C D.alphaC0001 0644\n";
  std::string kept;
  for (const std::string &line : refused) {
    lines += line + "\n";
    kept += line + "\n";
  }
  if (root) {
    lines += "S secret ~/stolen6 uucp -C D.alphaC0005 0644\n";
    kept += "S secret ~/stolen6 uucp -C D.alphaC0005 0644\n";
  }
  lines += "S four.bin ~/four.bin uucp -C D.alphaC0004 0644\n";
  const std::string work = alpha->queueLines("C.betaC0001", lines);

  Conversation how;
  how.limitSeconds = 60;
  const Outcome outcome = converse(*alpha, *beta, how);
  ASSERT_TRUE(outcome.finished()) << outcome.callerExit << " " << outcome.answererExit << "\n" << logs();
  EXPECT_EQ(readBytes(beta->path("pub/one.bin")), one);
  EXPECT_EQ(readBytes(beta->path("pub/four.bin")), four);
  for (const auto &entry : fs::directory_iterator(beta->path("pub")))
    EXPECT_EQ(entry.path().filename().string().rfind("stolen", 0), std::string::npos) << entry.path();
  const std::string log = alpha->log();
  EXPECT_EQ(countOf(log, "ssfile: Data file \""), refused.size() + (root ? 1 : 0)) << log;
  EXPECT_EQ(countOf(log, "(not a data file name of the queue)"), 3u) << log;
  EXPECT_EQ(countOf(log, "(a symbolic link)"), 1u) << log;
  EXPECT_EQ(countOf(log, "(not a regular file)"), 1u) << log;
  EXPECT_EQ(countOf(log, "(owned by another user than the work file)"), root ? 1u : 0u) << log;
  // Kept for its owner, exactly; nothing outside the queue touched.
  EXPECT_EQ(readFile(work), kept);
  EXPECT_EQ(readBytes(alpha->path("data/secret")), secret);
  EXPECT_TRUE(fs::is_symlink(alpha->spooled("D.alphaC0002")));
  EXPECT_EQ(alpha->result().filesSent, 2u);
}

// A work file that cannot be read (a pipe, a directory, a link to a work
// file elsewhere, one without read permission) is passed over; the call
// goes on and sends the rest.
TEST_F(XferTest, AWorkFileThatCannotBeReadIsPassedOver) {
  const auto two = put(*alpha, "data/two.bin", 500, 33);
  alpha->spoolData("D.alphaC0009", harness::fileBytes(34, 100));
  fs::create_directories(fs::path(alpha->spooled("C.betaC0001")).parent_path());
  ASSERT_EQ(mkfifo(alpha->spooled("C.betaC0001").c_str(), 0600), 0);
  fs::create_directory(alpha->spooled("C.betaC0002"));
  writeFile(alpha->path("data/work"), "S x ~/linked uucp -C D.alphaC0009 0644\n");
  fs::create_symlink(alpha->path("data/work"), alpha->spooled("C.betaC0003"));
  const std::string honest =
      alpha->queueLines("C.betaC0004", "S " + alpha->path("data/two.bin") + " ~/two.bin uucp -c D.0 0644\n");
  // A regular work file that cannot be opened (not for root, who opens any).
  const bool root = geteuid() == 0;
  const std::string closed = alpha->queueLines("C.betaC0005", "S x ~/closed uucp -C D.alphaC0009 0644\n");
  if (!root) chmod(closed.c_str(), 0);

  Conversation how;
  how.limitSeconds = 60;
  const Outcome outcome = converse(*alpha, *beta, how);
  ASSERT_TRUE(outcome.finished()) << outcome.callerExit << " " << outcome.answererExit << "\n" << logs();
  EXPECT_EQ(readBytes(beta->path("pub/two.bin")), two);
  EXPECT_FALSE(fs::exists(beta->path("pub/linked")));
  EXPECT_FALSE(fs::exists(honest));
  const std::string log = alpha->log();
  // What is no regular file is not even listed; what cannot be opened is
  // reported once in the call, though every grade scans again.
  EXPECT_EQ(countOf(log, "scandir: open failed for "), root ? 0u : 1u) << log;
  EXPECT_TRUE(fs::exists(alpha->spooled("C.betaC0001")));
  EXPECT_TRUE(fs::is_symlink(alpha->spooled("C.betaC0003")));
  EXPECT_EQ(fs::exists(closed), !root);
  EXPECT_EQ(fs::exists(beta->path("pub/closed")), root);
}

// ---- lost connection and stop request mid-file ----

struct CutCase {
  const char *name;
  bool fetch;  // alpha fetches from beta (else alpha sends)
  bool spool;  // a spool file (sending only)
};

class LostLine : public XferTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(LostLine, LeavesNoPartialFileAndTheOldOneIntact) {
  const CutCase test = GetParam();
  const auto fresh = harness::fileBytes(30, 400000);
  const auto old = harness::fileBytes(31, 1000);
  std::string target;
  if (test.fetch) {
    writeBytes(beta->path("pub/big.bin"), fresh);
    target = alpha->path("recv/big.bin");
    writeBytes(target, old);
    queueOk(*alpha, {"beta", "fetch", "~/big.bin", target});
  } else if (test.spool) {
    alpha->spoolData("D.alphaC0009", fresh);
    alpha->queueLines("C.betaC0009", "S D.alphaC0009 D.alphaC0009 uucp - D.alphaC0009 0600\n");
    target = beta->spoolData("D.alphaC0009", old);
  } else {
    writeBytes(alpha->path("data/big.bin"), fresh);
    target = beta->path("pub/big.bin");
    writeBytes(target, old);
    queueOk(*alpha, {"beta", "send", alpha->path("data/big.bin"), "~/big.bin"});
  }
  const auto queued = alpha->workFiles();
  ASSERT_EQ(queued.size(), 1u);

  Conversation how;
  how.letter = 'g';
  how.cutAfter = 150000;
  how.cutToCaller = test.fetch;
  const Outcome outcome = converse(*alpha, *beta, how);
  EXPECT_EQ(outcome.callerExit, 0) << logs();
  EXPECT_EQ(outcome.answererExit, 0);
  EXPECT_EQ(readBytes(target), old);
  expectNoTemporaryFiles();
  EXPECT_NE((test.fetch ? alpha : beta)->log().find("process: Connection lost to"), std::string::npos)
      << logs();
  // The request is still queued for the next call.
  EXPECT_EQ(alpha->workFiles(), queued);
  EXPECT_EQ(alpha->result().status, 18);  // conversationFailed
}

INSTANTIATE_TEST_SUITE_P(Cuts, LostLine,
                         ::testing::Values(CutCase{"send", false, false}, CutCase{"spool", false, true},
                                           CutCase{"fetch", true, false}),
                         [](const ::testing::TestParamInfo<CutCase> &info) {
                           return std::string(info.param.name);
                         });

// ---- restart ----

struct RestartCase {
  const char *name;
  bool spool;    // a spool file (else a file in the public directory)
  bool digests;  // the nodes' end-to-end digest agreed too
  char letter;
};

class Restart : public XferTest, public ::testing::WithParamInterface<RestartCase> {};

// With restart agreed a transfer that breaks off leaves its file where it
// was written, privately; the next offer of the same file goes on where it
// stopped (SY 0x<offset>), the sender seeks there, and the file arrives
// whole; with digests the whole file is checked, the part from the first
// call included. Bytes sent the second time: the rest of the file and no
// more.
TEST_P(Restart, ACutTransferGoesOnWhereItStopped) {
  const RestartCase &test = GetParam();
  const auto data = harness::fileBytes(60, 600000);
  std::string target;
  if (test.spool) {
    alpha->spoolData("D.alphaC0020", data);
    alpha->queueLines("C.betaC0020", "S D.alphaC0020 D.alphaC0020 uucp - D.alphaC0020 0600\n");
  } else {
    writeBytes(alpha->path("data/big.bin"), data);
    queueOk(*alpha, {"beta", "send", alpha->path("data/big.bin"), "~/big.bin"});
    target = beta->path("pub/big.bin");
  }
  Conversation how;
  how.letter = test.letter;
  how.features = FEATURE_SIZES | FEATURE_RESTART;
  how.fileDigests = how.checkedSegments = test.digests;
  how.cutAfter = 250000;
  converse(*alpha, *beta, how);
  EXPECT_NE(beta->log().find("kept for a restart"), std::string::npos) << logs();
  // The part kept is private, and survives the clean-up a conversation
  // starts with.
  const std::string where = beta->path(test.spool ? "spool" : "pub");
  const auto kept = tempFilesBelow(where);
  ASSERT_EQ(kept.size(), 1u) << logs();
  struct stat info;
  ASSERT_EQ(stat((where + "/" + kept[0]).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const off_t partial = info.st_size;
  EXPECT_GT(partial, 0);

  how.cutAfter = -1;
  ASSERT_TRUE(converse(*alpha, *beta, how).finished()) << logs();
  if (test.spool) {
    std::vector<std::string> stored;
    for (const std::string &file : filesBelow(beta->path("spool/alpha/D"))) stored.push_back(file);
    ASSERT_EQ(stored.size(), 1u) << logs();
    EXPECT_EQ(readBytes(beta->path("spool/alpha/D/" + stored[0])), data);
  } else {
    EXPECT_EQ(readBytes(target), data);
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_NE(info.st_mode & 0044, 0u) << "the stored file has the mode of a new one";
  }
  EXPECT_NE(beta->log().find("goes on at byte " + std::to_string(partial)), std::string::npos) << logs();
  EXPECT_NE(alpha->log().find("goes on from byte " + std::to_string(partial) + " of 600000"),
            std::string::npos)
      << logs();
  EXPECT_TRUE(alpha->workFiles().empty());
  expectNoTemporaryFiles();
  EXPECT_TRUE(filesBelow(beta->path("spool/.received")).empty()) << "the record goes with the file";
  // Both transfer logs and statistics count what crossed the line.
  const std::string moved = " " + std::to_string(600000 - partial) + " / ";
  EXPECT_NE(alpha->syslog().find("->" + moved), std::string::npos) << alpha->syslog();
  EXPECT_NE(beta->syslog().find("<-" + moved), std::string::npos) << beta->syslog();
  // (the statistics count the commands too)
  EXPECT_GE(beta->result().bytesReceived, static_cast<uint32_t>(600000 - partial));
  EXPECT_LT(beta->result().bytesReceived, static_cast<uint32_t>(600000 - partial + 1024));
}

INSTANTIATE_TEST_SUITE_P(Cuts, Restart,
                         ::testing::Values(RestartCase{"public_t", false, false, 't'},
                                           RestartCase{"spool_g", true, false, 'g'},
                                           RestartCase{"public_g_digests", false, true, 'g'},
                                           RestartCase{"spool_e_digests", true, true, 'e'}),
                         [](const ::testing::TestParamInfo<RestartCase> &info) {
                           return std::string(info.param.name);
                         });

// Between nodes that check every file's digest, a partial file damaged
// while it waited never takes the file's name: the digest over the whole
// file fails, the partial file goes, and the sender sends the file again
// from its first byte in the same call.
TEST_F(XferTest, ADamagedPartialFileIsNeverDeliveredAndGoesAgainWhole) {
  const auto data = harness::fileBytes(63, 400000);
  writeBytes(alpha->path("data/big.bin"), data);
  queueOk(*alpha, {"beta", "send", alpha->path("data/big.bin"), "~/big.bin"});
  Conversation how;
  how.letter = 'g';
  how.features = FEATURE_SIZES | FEATURE_RESTART;
  how.fileDigests = how.checkedSegments = true;
  how.cutAfter = 200000;
  converse(*alpha, *beta, how);
  const auto kept = tempFilesBelow(beta->path("pub"));
  ASSERT_EQ(kept.size(), 1u) << logs();
  {
    std::fstream partial(beta->path("pub/" + kept[0]), std::ios::in | std::ios::out | std::ios::binary);
    partial.seekp(1000);
    partial.write("DAMAGED", 7);
  }
  // The next call takes it up, the digest of the whole file fails, and the
  // file goes again whole in the same call.
  how.cutAfter = -1;
  ASSERT_TRUE(converse(*alpha, *beta, how).finished()) << logs();
  EXPECT_EQ(countOf(beta->log(), "damaged on the line"), 1u) << logs();
  EXPECT_EQ(countOf(alpha->log(), "sending it again whole"), 1u) << logs();
  EXPECT_EQ(readBytes(beta->path("pub/big.bin")), data);
  EXPECT_TRUE(alpha->workFiles().empty());
  EXPECT_TRUE(tempFilesBelow(beta->path("pub")).empty());
}

// A partial file that does not match (another destination under the same
// temporary name) is dropped, not continued; and an offset the receiver
// made up (past the end) ends the call with the request still queued.
TEST_F(XferTest, APartialFileIsContinuedOnlyForTheSameFile) {
  const auto data = harness::fileBytes(61, 300000);
  alpha->spoolData("D.alphaC0030", data);
  alpha->queueLines("C.betaC0030", "S D.alphaC0030 ~/one.bin uucp - D.alphaC0030 0600\n");
  Conversation how;
  how.features = FEATURE_SIZES | FEATURE_RESTART;
  how.cutAfter = 100000;
  converse(*alpha, *beta, how);
  ASSERT_EQ(tempFilesBelow(beta->path("pub")).size(), 1u) << logs();
  // The same temporary name for another file.
  for (const std::string &work : alpha->workFiles()) unlink(work.c_str());
  alpha->queueLines("C.betaC0031", "S D.alphaC0030 ~/two.bin uucp - D.alphaC0030 0600\n");
  how.cutAfter = -1;
  ASSERT_TRUE(converse(*alpha, *beta, how).finished()) << logs();
  EXPECT_EQ(readBytes(beta->path("pub/two.bin")), data);
  EXPECT_EQ(beta->log().find("goes on at byte"), std::string::npos) << logs();
  expectNoTemporaryFiles();
}

// ---- duplicates ----

// A conversation that ends right after a file's CY (before the sender's
// next command) leaves the file remembered: offered again under the same
// temporary name and destination it is answered SN8, never stored twice.
// A clean end (the sender's next command came) leaves nothing remembered.
TEST_F(XferTest, AFileWhoseAcknowledgementMayBeLostIsAnsweredSN8) {
  fs::create_directories(beta->path("pub/in"));
  const std::string file(5000, 'x');
  std::string why;
  ASSERT_TRUE(scriptedMaster(
      *beta, 't', {{"S x ~/in/once.bin uucp -C D.alphaC0040 0644 \"\" 0x1388", "SY 0x0", file, "CY"}}, &why,
      FEATURE_SIZES | FEATURE_RESTART))
      << why << logs();
  EXPECT_EQ(readFile(beta->path("pub/in/once.bin")), file);
  EXPECT_NE(beta->log().find("may not have had its acknowledgement: remembered"), std::string::npos)
      << logs();
  // The same offer again: SN8; another file under that name: taken.
  writeFile(beta->path("pub/in/once.bin"), "changed since\n");
  ASSERT_TRUE(
      scriptedMaster(*beta, 't',
                     {{"S x ~/in/once.bin uucp -C D.alphaC0040 0644 \"\" 0x1388", "SN8"},
                      {"S x ~/in/other.bin uucp -C D.alphaC0040 0644 \"\" 0x5", "SY 0x0", "12345", "CY"},
                      {"HY", ""}},
                     &why, FEATURE_SIZES | FEATURE_RESTART))
      << why << logs();
  EXPECT_EQ(readFile(beta->path("pub/in/once.bin")), "changed since\n");
  EXPECT_EQ(readFile(beta->path("pub/in/other.bin")), "12345");
  // Private while it could have been kept for a restart; stored, it has
  // the mode of any new file.
  struct stat info;
  ASSERT_EQ(stat(beta->path("pub/in/other.bin").c_str(), &info), 0);
  EXPECT_NE(info.st_mode & 0044, 0u);
  // That one's CY was followed by the sender's HY: nothing remembered.
  ASSERT_TRUE(scriptedMaster(
      *beta, 't',
      {{"S x ~/in/other.bin uucp -C D.alphaC0040 0644 \"\" 0x5", "SY 0x0", "abcde", "CY"}, {"HY", ""}}, &why,
      FEATURE_SIZES | FEATURE_RESTART))
      << why << logs();
  EXPECT_EQ(readFile(beta->path("pub/in/other.bin")), "abcde");
  // Without features (a peer that knows none of this) there is no SN8.
  ASSERT_TRUE(scriptedMaster(*beta, 't',
                             {{"S x ~/in/plain.bin uucp -C D.alphaC0041 0644", "SY", "first", "CY"}}, &why))
      << why << logs();
  ASSERT_TRUE(scriptedMaster(
      *beta, 't', {{"S x ~/in/plain.bin uucp -C D.alphaC0041 0644", "SY", "again", "CY"}, {"HY", ""}}, &why))
      << why << logs();
  EXPECT_EQ(readFile(beta->path("pub/in/plain.bin")), "again");
}

// The sender of a file answered SN8 takes it as delivered: the request and
// its spooled data leave the queue, nothing is sent.
TEST_F(XferTest, AFileAnsweredSN8IsDoneForTheSender) {
  const auto data = harness::fileBytes(62, 3000);
  alpha->spoolData("D.alphaC0042", data);
  alpha->queueLines("C.betaC0042", "S D.alphaC0042 ~/dup.bin uucp - D.alphaC0042 0600\n");
  ReceivedRecord record;
  record.kind = ReceivedRecord::Kind::delivered;
  record.temp = "D.alphaC0042";
  record.destination = "~/dup.bin";
  record.size = data.size();
  record.when = time(nullptr);
  {
    // Written as beta's own daemon would have, in beta's spool.
    Session session(testline::modem());
    ASSERT_TRUE(loadNodeHere(*beta, false, session));
    ASSERT_TRUE(writeReceivedRecord("alpha", record));
  }
  Conversation how;
  how.features = FEATURE_SIZES | FEATURE_RESTART;
  ASSERT_TRUE(converse(*alpha, *beta, how).finished()) << logs();
  EXPECT_FALSE(exists(beta->path("pub/dup.bin")));
  EXPECT_NE(alpha->log().find("ssfile: beta has ~/dup.bin already (received on an earlier call); done"),
            std::string::npos)
      << logs();
  EXPECT_TRUE(filesBelow(alpha->path("spool/beta")).empty()) << logs();
}

TEST_F(XferTest, StopRequestMidFileAbortsInOrderAndLeavesNoPartialFile) {
  const auto old = harness::fileBytes(40, 1000);
  writeBytes(beta->path("pub/big.bin"), old);
  put(*alpha, "data/big.bin", 400000, 41);
  queueOk(*alpha, {"beta", "send", alpha->path("data/big.bin"), "~/big.bin"});

  Conversation how;
  how.letter = 'g';
  how.cutAfter = 100000;
  how.stall = true;
  bool stopped = false;
  const std::string pub = beta->path("pub");
  how.watch = [&](pid_t, pid_t answerer) {
    if (!stopped && !tempFilesBelow(pub).empty()) {
      kill(answerer, SIGUSR1);
      stopped = true;
    }
  };
  const Outcome outcome = converse(*alpha, *beta, how);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(outcome.answererExit, 0) << logs();
  EXPECT_NE(beta->log().find("process: Aborting connection to alpha, previous system state = "),
            std::string::npos)
      << logs();
  EXPECT_EQ(readBytes(beta->path("pub/big.bin")), old);
  expectNoTemporaryFiles();
  EXPECT_EQ(beta->result().status, 18);
}

// ---- the E command and quoted names ----

namespace {

constexpr unsigned ALL_FEATURES = FEATURE_SIZES | FEATURE_RESTART | FEATURE_EXECUTE | FEATURE_QUOTE;

// The execute files a node holds from its peer, and the text of one.
size_t executeFileCount(const Node &end) { return filesBelow(end.path("spool/" + end.peer + "/X")).size(); }
std::string executeFile(const Node &end, const std::string &name) {
  return exists(end.spooled(name)) ? readFile(end.spooled(name)) : std::string("(none)");
}

}  // namespace

// An E is a data file for the spool and the job that reads it: the
// receiver stores the data and writes the execute file the sender's uux
// would have written; what is no job is refused before any data.
TEST_F(XferTest, AReceivedEBecomesTheJobItCarries) {
  const std::string message = "Subject: hi\n\nhello\n";
  char size[16];
  snprintf(size, sizeof size, "0x%zx", message.size());
  fs::create_directories(fs::path(beta->spooled("X.alphaN0009")).parent_path());
  writeFile(beta->spooled("X.alphaN0009"), "U root alpha\nC uptime\n");
  std::string why;
  ASSERT_TRUE(scriptedMaster(
      *beta, 't',
      {{std::string("E D.0001 D.alphaN0001 root -CNZR D.0001 0666 sender@example.org ") + size +
            " rmail bob@example.net carol@example.net",
        "EY 0x0", message, "CY"},
       // A job whose execute file's name is taken leaves that one be.
       {std::string("E D.0002 D.alphaN0009 root -CZ D.0002 0666 \"\" ") + size + " rmail dave", "EY 0x0",
        message, "CY"},
       {std::string("E D.0003 X.alphaN0001x root -CZ D.0003 0666 \"\" ") + size + " rmail dave", "EN2"},
       {std::string("E D.0004 ~/in/f root -C D.0004 0666 \"\" ") + size + " rmail dave", "EN2"},
       {std::string("E D.0005 D.alphaN0005 root -C D.0005 0666 \"\" ") + size, "EN2"},  // no command
       {std::string("E D.0006 D.betaN0006 root -C D.0006 0666 \"\" ") + size + " rmail x", "EN2"},  // ours
       // Shell characters are words of the command, nothing more.
       {std::string("E D.0007 D.alphaN0007 root -C D.0007 0666 \"\" ") + size + " rmail `id` a;b $(x) |c",
        "EY 0x0", message, "CY"},
       {"HY", ""}},
      &why, ALL_FEATURES))
      << why << logs();
  EXPECT_EQ(executeFileCount(*beta), 4u) << logs();
  EXPECT_EQ(executeFile(*beta, "X.alphaN0001"),
            "U root alpha\nF D.alphaN0001\nI D.alphaN0001\nR sender@example.org\nN\nZ\n"
            "C rmail bob@example.net carol@example.net\n");
  EXPECT_EQ(executeFile(*beta, "X.alphaN0009"), "U root alpha\nC uptime\n");
  EXPECT_NE(executeFile(*beta, "X.alphaN0000").find("F D.alphaN0009\nI D.alphaN0009\n"), std::string::npos);
  // The receiver says so; this sender agreed no file digests: its answer is a plain CY.
  EXPECT_EQ(countOf(beta->log(),
                    "rrfile: X.alphaN0009 from alpha is taken: the job of the E of D.alphaN0009 is "
                    "X.alphaN0000\n"),
            1u)
      << beta->log();
  EXPECT_EQ(
      countOf(beta->log(), "reof: X.alphaN0009 from alpha stored as X.alphaN0000 (the sender is not told"),
      1u)
      << beta->log();
  EXPECT_NE(executeFile(*beta, "X.alphaN0007").find("C rmail `id` a;b $(x) |c\n"), std::string::npos)
      << executeFile(*beta, "X.alphaN0007");
  for (const char *name : {"D.alphaN0001", "D.alphaN0009", "D.alphaN0007"})
    EXPECT_EQ(readFile(beta->spooled(name)), message) << name;
  expectNoTemporaryFiles();

  // Without the E agreed it is no command at all.
  ASSERT_TRUE(scriptedMaster(
      *beta, 't',
      {{std::string("E D.0008 D.alphaN0008 root -C D.0008 0666 \"\" ") + size + " rmail x", "XN"},
       {"HY", ""}},
      &why, FEATURE_SIZES | FEATURE_RESTART))
      << why << logs();
  EXPECT_EQ(executeFileCount(*beta), 4u);
}

// Names quoted with the q option: white space and backslashes arrive as
// themselves; a quote broken is refused.
TEST_F(XferTest, QuotedNamesAreTakenAsTheyAreMeant) {
  fs::create_directories(beta->path("pub/in"));
  std::string why;
  ASSERT_TRUE(
      scriptedMaster(*beta, 't',
                     {{"S x ~/in/two\\040words uucp -Cq D.alphaC0050 0644 \"\" 0x3", "SY 0x0", "abc", "CY"},
                      {"S x ~/in/bad\\q uucp -Cq D.alphaC0052 0644 \"\" 0x3", "SN2"},
                      {"S x ~/in/x\\000/../../y uucp -Cq D.alphaC0053 0644 \"\" 0x3", "SN2"},
                      {"HY", ""}},
                     &why, ALL_FEATURES))
      << why << logs();
  EXPECT_EQ(readFile(beta->path("pub/in/two words")), "abc");
  EXPECT_FALSE(exists(beta->path("pub/in/bad")));
}

// The sending side: a job whose one file is its standard input goes as one
// E (the receiver writes its execute file); any other job, or a receiver
// that does not speak E, gets the data and the execute file as two S.
TEST_F(XferTest, AJobWithItsOneInputGoesAsOneE) {
  struct Case {
    const char *name;
    const char *job;  // the execute file, for data file D.alphaN0001
    unsigned features;
    bool asE;
  };
  const Case cases[] = {
      {"rmail", "U root alpha\nF D.alphaN0001\nI D.alphaN0001\nR root@alpha.example\nZ\nC rmail bob carol\n",
       ALL_FEATURES, true},
      {"no E agreed", "U root alpha\nF D.alphaN0001\nI D.alphaN0001\nC rmail bob\n",
       FEATURE_SIZES | FEATURE_RESTART, false},
      {"output back", "U root alpha\nF D.alphaN0001\nI D.alphaN0001\nO out alpha\nC cat\n", ALL_FEATURES,
       false},
      {"file by name", "U root alpha\nF D.alphaN0001 letter\nC lpr letter\n", ALL_FEATURES, false},
      {"quoted word", "U root alpha\nF D.alphaN0001\nI D.alphaN0001\nQ\nC rmail two\\040words\n",
       ALL_FEATURES, false},
      {"notice on success", "U root alpha\nF D.alphaN0001\nI D.alphaN0001\nn\nC rmail bob\n", ALL_FEATURES,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::vector<unsigned char> message(3000, 'm');
    alpha->spoolData("D.alphaN0001", message);
    alpha->spoolData("D.alphaX0002", std::vector<unsigned char>(c.job, c.job + strlen(c.job)));
    alpha->queueLines("C.betaN0001",
                      "S D.alphaN0001 D.alphaN0001 root -C D.alphaN0001 0644\n"
                      "S D.alphaX0002 X.alphaX0002 root -C D.alphaX0002 0644\n");
    Conversation how;
    how.features = c.features;
    ASSERT_TRUE(converse(*alpha, *beta, how).finished()) << logs();
    EXPECT_TRUE(filesBelow(alpha->path("spool/beta")).empty()) << logs();
    EXPECT_EQ(executeFileCount(*beta), 1u) << logs();
    const std::string job = executeFile(*beta, c.asE ? "X.alphaN0001" : "X.alphaX0002");
    EXPECT_EQ(countOf(alpha->log(), ">>> E "), c.asE ? 1u : 0u) << alpha->log();
    if (c.asE) {
      EXPECT_NE(alpha->log().find(">>> E D.alphaN0001 D.alphaN0001 root -CZR D.alphaN0001 0644 "
                                  "root@alpha.example 0xbb8 rmail bob carol"),
                std::string::npos)
          << alpha->log();
      EXPECT_EQ(job,
                "U root alpha\nF D.alphaN0001\nI D.alphaN0001\nR root@alpha.example\nZ\nC rmail bob carol\n");
    } else {
      EXPECT_EQ(job, c.job);
    }
  }
}

// An E refused for now (no room) leaves the job queued whole, both lines;
// refused for good (too large) it leaves the queue with its files.
TEST_F(XferTest, AnERefusedKeepsOrDropsTheWholeJob) {
  const char *job = "U root alpha\nF D.alphaN0001\nI D.alphaN0001\nC rmail bob\n";
  const std::string lines =
      "S D.alphaN0001 D.alphaN0001 root -C D.alphaN0001 0644\n"
      "S D.alphaX0002 X.alphaX0002 root -C D.alphaX0002 0644\n";
  alpha->spoolData("D.alphaN0001", std::vector<unsigned char>(3000, 'm'));
  alpha->spoolData("D.alphaX0002", std::vector<unsigned char>(job, job + strlen(job)));
  const std::string work = alpha->queueLines("C.betaN0001", lines);
  beta->configure("", "freespace=2147483647\n");
  Conversation how;
  how.features = ALL_FEATURES;
  ASSERT_TRUE(converse(*alpha, *beta, how).finished()) << logs();
  EXPECT_EQ(readFile(work), lines) << logs();
  EXPECT_EQ(filesBelow(alpha->path("spool/beta")).size(), 3u) << logs();
  EXPECT_EQ(executeFileCount(*beta), 0u);

  beta->configure("", "maxfilesize=1\n");
  alpha->spoolData("D.alphaN0001", std::vector<unsigned char>((1 << 20) + 5, 'm'));
  ASSERT_TRUE(converse(*alpha, *beta, how).finished()) << logs();
  EXPECT_TRUE(filesBelow(alpha->path("spool/beta")).empty()) << logs();
  EXPECT_EQ(executeFileCount(*beta), 0u);
  EXPECT_NE(alpha->log().find("reason 7"), std::string::npos) << alpha->log();
}

// ---- f asks for the whole file again ----

TEST_F(XferTest, FResendRewindsTheReceivedFileAndContinues) {
  // Spooled files with fixed names, so that the bytes on the line (and the
  // noise that hits them) are the same in every run.
  std::vector<std::vector<unsigned char>> files;
  std::string lines;
  for (int i = 0; i < 12; ++i) {
    const std::string seq = "000" + std::to_string(i % 10);
    const std::string data = "D.alphaC" + std::string(1, static_cast<char>('a' + i)) + seq.substr(1);
    files.push_back(harness::fileBytes(50 + static_cast<uint64_t>(i), 4000 + 500 * static_cast<size_t>(i)));
    alpha->spoolData(data, files.back());
    lines += "S f" + std::to_string(i) + " ~/f" + std::to_string(i) + " uucp - " + data + "\n";
  }
  alpha->queueLines("C.betaC0100", lines);
  const noise::Settings noise{1.0 / 8000, 5};
  Conversation how;
  how.letter = 'f';
  how.noiseToAnswerer = &noise;
  how.limitSeconds = 100;
  const Outcome outcome = converse(*alpha, *beta, how);
  ASSERT_TRUE(outcome.finished()) << logs();
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(readBytes(beta->path("pub/f" + std::to_string(i))), files[i]) << i;
  EXPECT_GT(countOf(alpha->log(), "Remote system asks that the file be resent"), 0u) << logs();
  EXPECT_EQ(countOf(beta->log(), "rdata: Remote system is sending the file again"),
            countOf(alpha->log(), "Remote system asks that the file be resent"));
  EXPECT_EQ(beta->result().filesReceived, files.size());
  expectNoTemporaryFiles();
}

// ---- line noise and file digests ----

// A line that flips bits at 1e-3 per byte and drops one byte in 10,000,
// both ways, under g with 64-byte packets: the g checksum misses about one
// damaged packet in a hundred, so without digests files arrive damaged.
// With the digest after every file (and with or without the segments'
// own check), a file under its final name is always the file sent; one
// refused stays queued (sent or fetched), and a call on a clean line
// delivers the rest.
class NoisyLine : public XferTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NoisyLine, NoDamagedFileTakesItsNameAndTheRestStaysQueued) {
  const bool checkedSegments = GetParam();
  struct Sent {
    std::string target;
    std::vector<unsigned char> bytes;
  };
  std::vector<Sent> files;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "s" + std::to_string(i) + ".bin";
    files.push_back({beta->path("pub/" + name), put(*alpha, "data/" + name, 24000, 700 + i)});
    queueOk(*alpha, {"beta", "send", alpha->path("data/" + name), "~/" + name});
  }
  for (int i = 0; i < 3; ++i) {
    const std::string name = "r" + std::to_string(i) + ".bin";
    files.push_back({alpha->path("recv/" + name), put(*beta, "pub/" + name, 24000, 800 + i)});
    queueOk(*alpha, {"beta", "fetch", "~/" + name, alpha->path("recv") + "/"});
  }
  // Arrived files are intact; each missing one is still queued, and so is
  // each one that arrived but whose acknowledgement the line lost. beta
  // remembers every file whose acknowledgement may have been lost (the
  // call ended before alpha's next command): at most that many arrived
  // files are still queued. A part kept for a restart is private.
  // Returns the missing files.
  auto check = [&](const char *call, size_t mayBeLost) {
    SCOPED_TRACE(call);
    size_t missing = 0;
    for (const Sent &f : files) {
      if (!exists(f.target)) {
        ++missing;
        continue;
      }
      EXPECT_EQ(readBytes(f.target), f.bytes) << f.target << " is damaged";
    }
    EXPECT_GE(alpha->workFiles().size(), missing) << logs();
    EXPECT_LE(alpha->workFiles().size(), missing + mayBeLost) << logs();
    for (const std::string &temp : tempFilesBelow(beta->path("pub"))) {
      struct stat info;
      EXPECT_EQ(stat(beta->path("pub/" + temp).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u) << temp;
    }
    EXPECT_TRUE(tempFilesBelow(alpha->path("recv")).empty());
    return missing;
  };

  noise::Settings toBeta{1e-3, 31, true, false, false, false, 1e-4};
  noise::Settings toAlpha{1e-3, 32, true, false, false, false, 1e-4};
  Conversation noisy;
  noisy.letter = 'g';
  noisy.fileDigests = true;
  noisy.checkedSegments = checkedSegments;
  noisy.features = FEATURE_SIZES | FEATURE_RESTART;
  noisy.gPacketTimeout = 1;
  noisy.noiseToAnswerer = &toBeta;
  noisy.noiseToCaller = &toAlpha;
  noisy.limitSeconds = 120;
  const Outcome first = converse(*alpha, *beta, noisy);
  ASSERT_NE(first.callerExit, -1) << "the noisy call did not end\n" << logs();
  const size_t mayBeLost = countOf(beta->log(), "may not have had its acknowledgement: remembered");
  const size_t missing = check("after the noisy call", mayBeLost);
  // Delivered, and still queued: the acknowledgement was lost indeed.
  const size_t lostAcks = alpha->workFiles().size() - missing;
  const size_t refused =
      countOf(beta->log(), "damaged on the line") + countOf(alpha->log(), "damaged on the line");
  std::cout << refused << " damaged file(s) refused, " << missing << " of " << files.size()
            << " not delivered, " << lostAcks << " delivered with the acknowledgement lost (" << mayBeLost
            << " remembered)\n";

  // The clean call delivers the rest; a file delivered before is answered
  // SN8 and never comes twice: beta's transfer log has each file it
  // received once.
  Conversation clean;
  clean.letter = 'g';
  clean.fileDigests = true;
  clean.features = FEATURE_SIZES | FEATURE_RESTART;
  const size_t before = countOf(alpha->log(), "(received on an earlier call); done");
  ASSERT_TRUE(converse(*alpha, *beta, clean).finished()) << logs();
  EXPECT_EQ(check("after the clean call", 0), 0u);
  EXPECT_EQ(countOf(alpha->log(), "(received on an earlier call); done") - before, lostAcks) << logs();
  EXPECT_EQ(countOf(beta->syslog(), " <- "), 6u) << beta->syslog();
  expectNoTemporaryFiles();
}

INSTANTIATE_TEST_SUITE_P(FileDigests, NoisyLine, ::testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "AndCheckedSegments" : "Only");
                         });

TEST_F(XferTest, SegmentChecksCostNothingOnACleanLine) {
  // Between two nodes of ours that agreed on checks, a clean line carries
  // the file in full 64-byte segments, without checks (a checked one
  // holds 59 bytes of data, a fifteenth more packets), and no block of the
  // file buffer leaves a nearly empty packet for its tail.
  const size_t size = 1 << 20;
  const auto sent = put(*alpha, "data/big.bin", size, 900);
  queueOk(*alpha, {"beta", "send", alpha->path("data/big.bin"), "~/big.bin"});
  Conversation how;
  how.letter = 'g';
  how.fileDigests = true;
  how.checkedSegments = true;
  how.limitSeconds = 100;
  ASSERT_TRUE(converse(*alpha, *beta, how).finished()) << logs();
  EXPECT_EQ(readBytes(beta->path("pub/big.bin")), sent);
  const size_t packets = countOf(beta->log(), "receive packet type 0,");
  const size_t fileDataPackets = size / 64;
  ASSERT_GT(packets, 0u) << "the log shows no packets";
  // A few more for the messages around the file.
  EXPECT_LE(packets, fileDataPackets + 40);
}

// ---- the transfer log ----

class Syslog : public XferTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Syslog, EachCompletedFileAddsOneNumberedRecordInTheSpool) {
  for (Node *end : {alpha.get(), beta.get()}) {
    end->multitask = GetParam();
    end->configure();
  }
  put(*alpha, "data/one.bin", 1234, 60);
  put(*beta, "pub/two.bin", 4321, 61);
  queueOk(*alpha,
          {"-u", "averyveryverylongusername", "beta", "send", alpha->path("data/one.bin"), "~/one.bin"});
  queueOk(*alpha, {"-u", "fred", "-g", "D", "beta", "fetch", "~/two.bin", alpha->path("recv/two.bin")});
  ASSERT_TRUE(converse(*alpha, *beta, Conversation{}).finished()) << logs();

  const std::regex record(R"(([^!]+)!(\S+) ([SR]) (\S+) \((\d+)/(\d+)-\d\d:\d\d:\d\d\) \(C,(\d+),(\d+)\) )"
                          R"(\[testline\] (->|<-) (\d+) / \d+\.\d\d secs)");
  struct Expected {
    const Node *end;
    std::vector<std::string> records;  // user verb name direction bytes, in order
  };
  const Expected expected[] = {
      {alpha.get(),
       {"averyveryverylongus S " + alpha->path("data/one.bin") + " -> 1234",
        "fred R " + alpha->path("recv/two.bin") + " <- 4321"}},
      {beta.get(),
       {"averyveryverylongus S " + beta->path("pub/one.bin") + " <- 1234",
        "fred R " + beta->path("pub/two.bin") + " -> 4321"}},
  };
  for (const Expected &e : expected) {
    const std::string text = e.end->syslog();
    std::istringstream in(text);
    std::string line;
    size_t index = 0;
    while (std::getline(in, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, record)) << line;
      ASSERT_LT(index, e.records.size()) << text;
      EXPECT_EQ(m[1].str(), e.end->peer);
      EXPECT_EQ(m[2].str() + " " + m[3].str() + " " + m[4].str() + " " + m[9].str() + " " + m[10].str(),
                e.records[index]);
      EXPECT_EQ(m[8].str(), std::to_string(index + 1));  // a new hundred starts at 0
      ++index;
    }
    EXPECT_EQ(index, e.records.size()) << text;
    EXPECT_EQ(countOf(e.end->log(), "Transfer completed, "), e.records.size());
    struct stat st;
    ASSERT_EQ(stat(e.end->path("spool/syslog").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0040u);  // the group may read it, others nothing
  }
}

INSTANTIATE_TEST_SUITE_P(Multitask, Syslog, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "multitask" : "single");
                         });

TEST_F(XferTest, WithoutSyslogAndLowDebugNoRecordOrRateIsWritten) {
  for (Node *end : {alpha.get(), beta.get()}) {
    end->syslogOn = false;
    end->debug = 2;
    end->configure();
  }
  put(*alpha, "data/one.bin", 100, 62);
  queueOk(*alpha, {"beta", "send", alpha->path("data/one.bin"), "~/one.bin"});
  ASSERT_TRUE(converse(*alpha, *beta, Conversation{}).finished()) << logs();
  EXPECT_TRUE(exists(beta->path("pub/one.bin")));
  EXPECT_FALSE(exists(alpha->path("spool/syslog")));
  EXPECT_EQ(alpha->log().find("Transfer completed"), std::string::npos);
}

// ---- limits of names and options ----

TEST_F(XferTest, OverlongNamesAndOptionsInWorkFilesAreSkipped) {
  put(*alpha, "data/x.bin", 100, 70);
  const auto good = put(*alpha, "data/good.bin", 100, 71);
  const std::string x = alpha->path("data/x.bin");
  alpha->queueLines("C.betaC0200", "S " + x + " ~/" + std::string(258, 'n') + " uucp -c D.0\n" + "S " + x +
                                       " ~/o.bin uucp -" + std::string(15, 'c') + " D.0\n" + "S " +
                                       alpha->path("data/good.bin") + " ~/good.bin uucp -c D.0\n");
  ASSERT_TRUE(converse(*alpha, *beta, Conversation{}).finished()) << logs();
  EXPECT_EQ(countOf(alpha->log(), "newrequest: Invalid request in"), 2u);
  EXPECT_EQ(countOf(beta->log(), "<<< S "), 1u);
  EXPECT_EQ(readBytes(beta->path("pub/good.bin")), good);
  EXPECT_TRUE(alpha->workFiles().empty());
}

TEST_F(XferTest, CommandsFromTheRemoteAreCheckedAgainstTheLimits) {
  const std::string name259 = "/" + std::string(258, 'n');
  const std::string options15 = "-" + std::string(14, 'o');
  const std::vector<xfer_test::Exchange> script = {
      {"S /a/b " + name259 + "x uucp - D.0", "SN2"},      // 260 characters
      {"S /a/b ~/b uucp " + options15 + "o D.0", "SN2"},  // 16 characters
      {"S /a/b ~/b " + name259 + "x - D.0", "SN2"},       // the user too
      {"R " + name259 + "x ~/b uucp -", "RN2"},
      {"S", "SN2"},  // no source or destination
      {"R ~/b", "RN2"},
      {"X /a/b ~/b uucp -", "XN"},
      {"R " + name259 + " /b uucp " + options15, "RN2"},  // at the limits: parsed, not permitted
      {"\xC8", "HY"},                                     // H with the parity bit
      {"HY", ""},
  };
  std::string why;
  EXPECT_TRUE(scriptedMaster(*beta, 't', script, &why)) << why << logs();
  EXPECT_NE(beta->log().find("rheader: Unsupported verb \"X\" rejected"), std::string::npos);
  EXPECT_EQ(countOf(beta->log(), "rheader: Invalid request from alpha refused"), 6u) << beta->log();
}

// ---- checks that cannot be raced, names that must not clash, hostile requests ----

// A local user swaps a directory under the public directory with a link
// to a secret one as fast as it can while the remote fetches and sends
// through it: no fetch may carry the secret file, no file may land in the
// secret directory.
TEST_F(XferTest, ARacingRenamerNeverLeadsOutsideThePermittedDirectories) {
  fs::create_directories(beta->path("pub/real"));
  fs::create_directories(beta->path("secret"));
  writeFile(beta->path("pub/real/f"), "public\n");
  writeFile(beta->path("secret/f"), "SECRET\n");
  fs::create_directory_symlink(beta->path("secret"), beta->path("pub/alt"));
  fs::rename(beta->path("pub/real"), beta->path("pub/race"));
  put(*alpha, "data/x.bin", 64, 90);

  constexpr int rounds = 150;
  std::string lines;
  for (int i = 0; i < rounds; ++i) {
    lines += "R ~/race/f " + alpha->path("recv/got" + std::to_string(i)) + " uucp -\n";
    lines += "S " + alpha->path("data/x.bin") + " ~/race/sent" + std::to_string(i) + " uucp -c D.0 0644\n";
  }
  alpha->queueLines("C.betaC0300", lines);

  // The renamer is a process of its own (a thread would share the
  // allocator with the ends forked during the conversation); it counts its
  // swaps in shared memory and runs until it is stopped.
  const std::string race = beta->path("pub/race");
  const std::string alt = beta->path("pub/alt");
  void *shared = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto *swaps = static_cast<volatile long *>(shared);
  *swaps = 0;
  fflush(nullptr);
  const pid_t renamer = fork();
  ASSERT_GE(renamer, 0);
  if (renamer == 0) {
    for (;;)
      if (renameat2(AT_FDCWD, race.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE) == 0) *swaps = *swaps + 1;
  }
  Conversation how;
  how.limitSeconds = 100;
  const Outcome outcome = converse(*alpha, *beta, how);
  kill(renamer, SIGKILL);
  waitpid(renamer, nullptr, 0);
  const long swapped = *swaps;
  munmap(shared, sizeof(long));
  ASSERT_TRUE(outcome.finished()) << logs();
  EXPECT_GT(swapped, 0);

  int fetched = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string got = alpha->path("recv/got" + std::to_string(i));
    if (!exists(got)) continue;
    ++fetched;
    EXPECT_EQ(readFile(got), "public\n") << got;
  }
  EXPECT_GT(fetched, 0) << logs();
  std::vector<std::string> inSecret;
  for (const auto &entry : fs::directory_iterator(beta->path("secret")))
    inSecret.push_back(entry.path().filename().string());
  EXPECT_EQ(inSecret, std::vector<std::string>{"f"});
  EXPECT_EQ(readFile(beta->path("secret/f")), "SECRET\n");
  expectNoTemporaryFiles();
}

// Two names that map to one stored name: the second is stored under a free
// name, both are logged, none is lost.
TEST_F(XferTest, NamesChangedToBeStoredNeverReplaceAnotherFile) {
  const auto first = put(*alpha, "data/a.txt", 300, 91);
  const auto second = put(*alpha, "data/b.txt", 400, 92);
  const auto third = put(*alpha, "data/c.txt", 500, 93);
  writeFile(beta->path("pub/plain.txt"), "old\n");
  const auto plain = put(*alpha, "data/plain.txt", 50, 94);
  alpha->queueLines("C.betaC0301",
                    "S " + alpha->path("data/a.txt") + " ~/report-2026-final*.txt uucp -c D.0\n" + "S " +
                        alpha->path("data/b.txt") + " ~/report-2027-final*.txt uucp -c D.0\n" + "S " +
                        alpha->path("data/c.txt") + " ~/report-2028-final*.txt uucp -c D.0\n" + "S " +
                        alpha->path("data/plain.txt") + " ~/plain.txt uucp -c D.0\n");
  ASSERT_TRUE(converse(*alpha, *beta, Conversation{}).finished()) << logs();
  EXPECT_EQ(readBytes(beta->path("pub/report-2.txt")), first);
  EXPECT_EQ(readBytes(beta->path("pub/report-2-1.txt")), second);
  EXPECT_EQ(readBytes(beta->path("pub/report-2-2.txt")), third);
  // A name stored as given still replaces the old file of that name.
  EXPECT_EQ(readBytes(beta->path("pub/plain.txt")), plain);
  EXPECT_EQ(countOf(beta->log(), "is taken by another file"), 2u) << beta->log();
  EXPECT_NE(beta->log().find("\"~/report-2027-final*.txt\" stored as \"" + beta->path("pub/report-2-1.txt")),
            std::string::npos)
      << beta->log();
  // Without file digests agreed (another system) the answer is a plain
  // "CY": the receiver alone says what it did.
  EXPECT_EQ(countOf(beta->log(), "(the sender is not told: only this package's nodes take the form)"), 3u)
      << beta->log();
  EXPECT_EQ(countOf(beta->log(), ">>> CY\n"), 4u) << beta->log();
  EXPECT_EQ(countOf(alpha->log(), "stored as"), 0u) << alpha->log();
}

// Between this package's nodes (file digests agreed) the sender is told
// each name that is not the one it asked for, after "CY"; a name stored as
// asked for gets a plain "CY". Every file counts as sent.
TEST_F(XferTest, TheSenderIsToldTheNameAFileWasStoredUnder) {
  put(*alpha, "data/a.txt", 300, 95);
  put(*alpha, "data/b.txt", 400, 96);
  const auto plain = put(*alpha, "data/plain.txt", 50, 97);
  fs::create_directories(beta->path("pub/in"));
  alpha->queueLines("C.betaC0302",
                    "S " + alpha->path("data/a.txt") + " ~/in/report-2026-final*.txt uucp -c D.0\n" + "S " +
                        alpha->path("data/b.txt") + " ~/in/ uucp -c D.0\n" + "S " +
                        alpha->path("data/b.txt") + " ~/in/report-2029-final*.txt uucp -c D.0\n" + "S " +
                        alpha->path("data/plain.txt") + " ~/in/plain.txt uucp -c D.0\n");
  Conversation how;
  how.fileDigests = true;
  ASSERT_TRUE(converse(*alpha, *beta, how).finished()) << logs();
  EXPECT_EQ(readBytes(beta->path("pub/in/plain.txt")), plain);
  EXPECT_TRUE(exists(beta->path("pub/in/b.txt")));
  const struct {
    const char *sent;
    const char *told;
  } cases[] = {
      {"~/in/report-2026-final*.txt", "~/in/report-2.txt"},    // mapped
      {"~/in/report-2029-final*.txt", "~/in/report-2-1.txt"},  // mapped, then taken
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.sent);
    EXPECT_EQ(countOf(beta->log(), std::string(">>> CY stored as ") + test.told + "\n"), 1u) << beta->log();
    EXPECT_EQ(countOf(alpha->log(),
                      std::string("seof: beta took ") + test.sent + ", stored as " + test.told + "\n"),
              1u)
        << alpha->log();
  }
  // The directory destination and the plain name were stored as asked.
  EXPECT_EQ(countOf(alpha->log(), "seof: beta took"), 2u) << alpha->log();
  EXPECT_EQ(countOf(beta->log(), ">>> CY\n"), 2u) << beta->log();
  EXPECT_EQ(countOf(alpha->syslog(), "->"), 4u);
  expectNoTemporaryFiles();
}

TEST_F(XferTest, RequestsThatFailAloneAreRefusedAndTheConversationGoesOn) {
  beta->configure("", "maxfilesize=1\n");
  fs::create_directories(beta->path("pub/in"));
  fs::create_directories(beta->path("outside"));
  writeFile(beta->path("outside/s"), "secret\n");
  fs::create_directory_symlink(beta->path("outside"), beta->path("pub/in/out"));
  const std::vector<xfer_test::Exchange> script = {
      {"S . ~/in/ uucp -C D.0 0644", "SN2"},
      {"S .. ~/in/ uucp -C D.0 0644", "SN2"},
      {"S x ~/in/. uucp -C D.0 0644", "SN2"},
      {"S x ~/in/out/x uucp -C D.0 0644", "SN2"},     // through a link
      {"S x ~/in/out/y/z uucp -dC D.0 0644", "SN2"},  // through a link, creating
      {"S x ~/in/none/x uucp -C D.0 0644", "SN4"},    // no such directory
      {"S x ~/in/big uucp -C D.0 0644 \"\" 1048577", "SN4"},
      {"R ~/in/out/s /x uucp -", "RN2"},
      {"R ~/in/. /x uucp -", "RN2"},
      {"R ~/in /x uucp -", "RN2"},
      {"HY", ""},
  };
  std::string why;
  EXPECT_TRUE(scriptedMaster(*beta, 't', script, &why)) << why << logs();
  EXPECT_NE(beta->log().find("larger than the limit of 1048576, refused"), std::string::npos) << beta->log();
  EXPECT_NE(beta->log().find("is a symbolic link"), std::string::npos) << beta->log();
  EXPECT_FALSE(exists(beta->path("outside/x")));
  EXPECT_FALSE(exists(beta->path("outside/y")));
}

// A request queued by one user is carried out only as far as that user
// may go: read the source of a direct send, write the directory of a
// fetched file.
TEST_F(XferTest, DirectSendsAndFetchTargetsAreCheckedAgainstTheWorkFilesOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the work file another owner";
  const uid_t other = 65534;
  put(*alpha, "data/private.bin", 100, 95);
  chmod(alpha->path("data/private.bin").c_str(), 0600);
  const auto open = put(*alpha, "data/open.bin", 100, 96);
  chmod(alpha->path("data/open.bin").c_str(), 0644);
  chmod(alpha->path("data").c_str(), 0755);
  put(*beta, "pub/c.bin", 100, 97);
  fs::create_directories(alpha->path("recv/closed"));
  chmod(alpha->path("recv/closed").c_str(), 0755);
  fs::create_directories(alpha->path("recv/open"));
  chmod(alpha->path("recv/open").c_str(), 0777);
  for (const std::string &dir : {base, alpha->root, alpha->path("recv"), alpha->path("data")})
    chmod(dir.c_str(), 0755);
  const std::string work = alpha->queueLines(
      "C.betaC0302", "S " + alpha->path("data/private.bin") + " ~/private.bin uucp -c D.0\n" + "S " +
                         alpha->path("data/open.bin") + " ~/open.bin uucp -c D.0\n" + "R ~/c.bin " +
                         alpha->path("recv/closed/c.bin") + " uucp -\n" + "R ~/c.bin " +
                         alpha->path("recv/open/c.bin") + " uucp -\n");
  ASSERT_EQ(chown(work.c_str(), other, other), 0);
  ASSERT_TRUE(converse(*alpha, *beta, Conversation{}).finished()) << logs();
  EXPECT_FALSE(exists(beta->path("pub/private.bin")));
  EXPECT_EQ(readBytes(beta->path("pub/open.bin")), open);
  EXPECT_FALSE(exists(alpha->path("recv/closed/c.bin")));
  EXPECT_TRUE(exists(alpha->path("recv/open/c.bin")));
  EXPECT_EQ(countOf(alpha->log(), "who queued it, may not"), 2u) << alpha->log();
  EXPECT_EQ(beta->log().find("private.bin"), std::string::npos) << beta->log();
}

// A file damaged on every attempt is given up after a bounded number of
// resends, instead of being sent again for ever.
TEST_F(XferTest, ResendsOfOneFileAreBounded) {
  put(*alpha, "data/x.bin", 30000, 98);
  queueOk(*alpha, {"beta", "send", alpha->path("data/x.bin"), "~/x.bin"});
  const noise::Settings noise{1.0 / 500, 7};
  Conversation how;
  how.letter = 'f';
  how.noiseToAnswerer = &noise;
  how.limitSeconds = 200;
  const Outcome outcome = converse(*alpha, *beta, how);
  ASSERT_TRUE(outcome.finished()) << logs();
  EXPECT_LE(countOf(beta->log(), "rdata: Remote system is sending the file again"),
            static_cast<size_t>(MAX_RESENDS_PER_FILE));
  EXPECT_NE(beta->log().find("damaged 11 times, given up"), std::string::npos) << logs();
  EXPECT_FALSE(exists(beta->path("pub/x.bin")));
  EXPECT_EQ(alpha->workFiles().size(), 1u);  // still queued for the next call
}

}  // namespace
