// The queueing command: what it writes is what the work scan and the
// transfer steps read; bad requests are refused before anything is queued.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "transfer/requests.h"
#include "transfer/work_scan.h"
#include "transfer/transfer.h"
#include "tables/spool_names.h"
#include "support/protocol_harness.h"
#include "support/transfer_support.h"

using namespace xfer_test;
namespace fs = std::filesystem;

namespace {

// Gives each test its own directory tree under /tmp with one node in it, so nothing queued by one
// test can turn up in the spool of another.
class VornqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-vornq-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // mkdtemp has filled in the pattern in place. The canonical form has no symbolic links in it,
    // so the path strings compared below do not depend on /tmp being a real directory.
    base = fs::canonical(pattern).string();
    alpha = std::make_unique<Node>(base, "alpha", "beta");
  }
  void TearDown() override {
    // This process may have worked in the node's spool.
    if (chdir("/") != 0) ADD_FAILURE();
    // The overload with an error_code does not throw, so a cleanup that fails leaves the test's
    // own result as it is.
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
  std::string base;
  // Held by pointer because the node can be built only when SetUp knows the directory.
  std::unique_ptr<Node> alpha;
};

TEST_F(VornqTest, WhatItQueuesIsReadBackByTheScanAndTheTransferSteps) {
  const auto bytes = harness::fileBytes(1, 3000);
  writeBytes(alpha->path("data/x.bin"), bytes);
  chmod(alpha->path("data/x.bin").c_str(), 0640);
  std::string output;
  // Three requests that differ in how the data travels: this one has its file copied into the
  // spool, the next one (-c) names the original file, and the last one fetches under the other
  // grade, b.
  ASSERT_EQ(
      alpha->queue({"-g", "B", "-o", "d", "-u", "fred", "beta", "send", alpha->path("data/x.bin"), "~/in/"},
                   &output),
      0)
      << output;
  ASSERT_EQ(alpha->queue({"-g", "B", "-c", "beta", "send", alpha->path("data/x.bin"), "/pub/x.bin"}), 0);
  ASSERT_EQ(alpha->queue({"-g", "b", "beta", "fetch", "~/y.bin", alpha->path("recv") + "/"}), 0);
  // rfind with position 0 tests for a prefix: the name printed starts with the system and then the
  // grade given by -g.
  EXPECT_EQ(output.rfind("C.betaB", 0), 0u) << output;
  EXPECT_EQ(alpha->workFiles().size(), 3u);
  for (const std::string &name : filesBelow(alpha->path("spool")))
    EXPECT_EQ(name.find("vornq"), std::string::npos) << "temporary file left: " << name;

  // From here on this process plays the daemon's part on the files just queued. The node must be
  // loaded before initTransfer and the scan use the session.
  Session session{testline::modem()};
  ASSERT_TRUE(loadNodeHere(*alpha, true, session));
  initTransfer(session);
  struct Seen {
    char state;
    Request request;
    std::string line;
  };
  std::vector<Seen> seen;
  // Each pass of the inner loop takes one work file: the scan answers 'e', the first newrequest
  // 'f' (send) or 'g' (fetch), the second 'd' at the end of the file. Three files make two passes
  // for B and one for b.
  for (char grade : {'B', 'b'}) {
    while (letterOf(scandir(session, "beta", grade)) == 'e') {
      const char state = letterOf(newrequest(session));
      seen.push_back({state, session.xfer.request, session.xfer.line});
      EXPECT_EQ(letterOf(newrequest(session)), 'd');  // one request per work file
    }
  }
  ASSERT_EQ(seen.size(), 3u);
  int sends = 0;
  // The order of the two B files is left open, so each result is recognized by its content and not
  // by its place.
  for (const Seen &s : seen) {
    if (s.state == 'g') {
      EXPECT_EQ(s.request.verb, 'R');
      EXPECT_EQ(s.request.source, "~/y.bin");
      EXPECT_EQ(s.request.destination, alpha->path("recv") + "/");
      EXPECT_EQ(s.request.dataFile, "D.0");
      continue;
    }
    ASSERT_EQ(s.state, 'f');
    EXPECT_EQ(s.request.source, alpha->path("data/x.bin"));
    if (s.request.dataFile == "D.0") {
      EXPECT_EQ(s.request.destination, "/pub/x.bin");
      EXPECT_EQ(s.request.options, "-c");
      // The mode set by chmod above, in the last five characters of the request line.
      EXPECT_EQ(s.line.substr(s.line.size() - 5), " 0640");
    } else {
      ++sends;
      EXPECT_EQ(s.request.destination, "~/in/");
      EXPECT_EQ(s.request.user, "fred");
      EXPECT_EQ(s.request.options, "-dC");
      // Named under this node's name, which no neighbour may send.
      EXPECT_EQ(s.request.dataFile.rfind("D.alphaB", 0), 0u);
      // The spooled copy lies where the sending step looks for it.
      std::string local;
      // importPath gives the name relative to the spool, so the spool directory is put in front
      // before the 3000 bytes are compared.
      ASSERT_TRUE(importPath(local, s.request.dataFile.c_str(), "beta"));
      EXPECT_EQ(readBytes(alpha->path("spool/" + local)), bytes);
    }
  }
  // One send with a spooled copy; the other send took the D.0 branch.
  EXPECT_EQ(sends, 1);
  // Every work file was read to its end and removed.
  EXPECT_TRUE(alpha->workFiles().empty());
}

// A node that has not run yet has no spool directory: it is made.
TEST_F(VornqTest, ANewNodeGetsItsSpoolDirectory) {
  writeFile(alpha->path("data/x.bin"), "x");
  // SetUp's node comes with its directories, so the spool is removed to get the state of a new
  // one. The send runs first and has to make it; the fetch then finds it there.
  fs::remove_all(alpha->path("spool"));
  std::string output;
  EXPECT_EQ(alpha->queue({"beta", "send", alpha->path("data/x.bin"), "~/x"}, &output), 0) << output;
  EXPECT_EQ(alpha->queue({"beta", "fetch", "~/y", alpha->path("data/y")}, &output), 0) << output;
  EXPECT_EQ(alpha->workFiles().size(), 2u);
}

TEST_F(VornqTest, BadRequestsAreRefusedAndNothingIsQueued) {
  writeFile(alpha->path("data/x.bin"), "x");
  const std::string x = alpha->path("data/x.bin");
  struct Case {
    std::vector<std::string> arguments;
    int exit;
  };
  // Exit 4 stands for a command line of the wrong form: no destination, a verb that does not
  // exist, -c with a fetch. Exit 1 stands for a well-formed one whose values are refused.
  const Case cases[] = {
      {{"beta", "send", x}, 4},
      {{"beta", "copy", x, "~/x"}, 4},
      {{"-c", "beta", "fetch", "~/x", x}, 4},
      {{"gamma", "send", x, "~/x"}, 1},            // unknown system
      {{"-g", "?", "beta", "send", x, "~/x"}, 1},  // grade
      {{"-g", "AB", "beta", "send", x, "~/x"}, 1},
      {{"-o", "d1", "beta", "send", x, "~/x"}, 1},  // options
      {{"-o", "abdefghijklmno", "beta", "send", x, "~/x"}, 1},
      {{"beta", "send", x, "~/with blank"}, 1},                // a name with a blank
      {{"beta", "send", x, "~/" + std::string(258, 'n')}, 1},  // 260 characters
      {{"beta", "send", alpha->path("data/missing"), "~/x"}, 1},
      {{"beta", "send", alpha->path("data"), "~/x"}, 1},  // a directory
      {{"-u", "two words", "beta", "send", x, "~/x"}, 1},
  };
  for (const Case &test : cases) {
    std::string joined;
    for (const std::string &a : test.arguments) joined += a + " ";
    EXPECT_EQ(alpha->queue(test.arguments), test.exit) << joined;
  }
  // Looked at once after the loop, and at all files in the spool, so a data copy left by any
  // refused request would fail the test as well as a work file.
  EXPECT_TRUE(filesBelow(alpha->path("spool")).empty());
}

}  // namespace
