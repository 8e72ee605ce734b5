// The dispatcher and the transfer steps against a scripted protocol in
// this process: the protocol's operations are replaced by a fake that
// hands out queued replies and packets and records what was sent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>

#include "support/testline.h"
#include "session/conversation.h"
#include "session/session.h"
#include "protocols/protocol.h"
#include "transfer/transfer.h"
#include "files/stale_temps.h"
#include "support/crc64.h"
#include "tables/hosts.h"
#include "log/log.h"
#include "modem/modem_file.h"
#include "support/protocol_harness.h"
#include "support/transfer_support.h"

using namespace xfer_test;
namespace fs = std::filesystem;

namespace {

constexpr unsigned PACKET = 64;

// What the fake protocol hands out and what it was given.
struct Fake {
  std::deque<std::string> replies;                  // for rdmsg; none left: the line is lost
  std::deque<std::pair<int, std::string>> packets;  // for getpkt: result and data
  std::deque<int> eofResults;                       // for eofpkt; none left: 0
  std::vector<std::string> messages;                // from wrmsg
  std::string data;                                 // from sendpkt, all files
  unsigned sendFileStarts = 0, receiveFileStarts = 0;
  std::function<void()> beforeDigest;  // run before a digest reply is handed out
} fake;

int fakeGetpkt(ProtocolContext &, char *buffer, unsigned *length) {
  if (fake.packets.empty()) return PROTO_FAILED;
  const auto [rc, data] = fake.packets.front();
  fake.packets.pop_front();
  if (rc != PROTO_OK) return rc;
  memcpy(buffer, data.data(), data.size());
  *length = static_cast<unsigned>(data.size());
  return PROTO_OK;
}
int fakeSendpkt(ProtocolContext &, const char *data, unsigned length) {
  fake.data.append(data, length);
  return PROTO_OK;
}
int fakeOpenpk(ProtocolContext &ctx, bool) {
  ctx.sendPacketSize = ctx.receivePacketSize = PACKET;
  return PROTO_OK;
}
int fakeClosepk(ProtocolContext &) { return PROTO_OK; }
int fakeRdmsg(ProtocolContext &, char *buffer, size_t size) {
  if (fake.replies.empty() || fake.replies.front().size() >= size) return PROTO_FAILED;
  if (fake.beforeDigest && fake.replies.front().rfind("Dcrc64=", 0) == 0) fake.beforeDigest();
  strcpy(buffer, fake.replies.front().c_str());
  fake.replies.pop_front();
  return PROTO_OK;
}
int fakeWrmsg(ProtocolContext &, const char *message) {
  fake.messages.emplace_back(message);
  return PROTO_OK;
}
int fakeEofpkt(ProtocolContext &) {
  if (fake.eofResults.empty()) return PROTO_OK;
  const int rc = fake.eofResults.front();
  fake.eofResults.pop_front();
  return rc;
}
int fakeFilepkt(ProtocolContext &, bool sending, uint64_t) {
  ++(sending ? fake.sendFileStarts : fake.receiveFileStarts);
  return PROTO_OK;
}

const ProtocolEntry fakeProtocol = {'z',       fakeGetpkt, fakeSendpkt, fakeOpenpk,  fakeClosepk,
                                    fakeRdmsg, fakeWrmsg,  fakeEofpkt,  fakeFilepkt, false};

std::string text(const std::vector<unsigned char> &bytes) { return std::string(bytes.begin(), bytes.end()); }

class StepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-steps-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base = fs::canonical(pattern).string();
    alpha = std::make_unique<Node>(base, "alpha", "beta");
    fake = Fake{};
  }
  void TearDown() override {
    // This process may have worked in the node's spool.
    if (chdir("/") != 0) ADD_FAILURE();
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
  // Loads the node in this process with the fake protocol installed.
  void load(bool caller) {
    ASSERT_TRUE(loadNodeHere(*alpha, caller, session)) << readFile(alpha->path("stderr.txt"));
    session.protocol.use(fakeProtocol);
  }

  std::string base;
  std::unique_ptr<Node> alpha;
  Session session{testline::modem()};
};

// A peer that answers CN and goes on: the failed request stays queued with
// its data, is not offered again in this conversation, and goes in the next.
TEST_F(StepsTest, FailedCopyStaysQueuedAndIsOfferedAgainNextTime) {
  const auto one = harness::fileBytes(1, 100), two = harness::fileBytes(2, 200),
             three = harness::fileBytes(3, 300);
  const std::string d1 = alpha->spoolData("D.alphaC0001", one);
  const std::string d2 = alpha->spoolData("D.alphaC0002", two);
  const std::string d3 = alpha->spoolData("D.alphaC0003", three);
  const std::string l1 = "S one ~/one uucp -C D.alphaC0001", l2 = "S two ~/two uucp -C D.alphaC0002",
                    l3 = "S three ~/three uucp -C D.alphaC0003";
  const std::string work = alpha->queueLines("C.betaC0001", l1 + "\n" + l2 + "\n" + l3 + "\n");
  load(true);

  fake.replies = {"SY", "CY", "SY", "CN", "SY", "CY", "HY"};
  EXPECT_EQ(letterOf(process(session, true, 'z')), 'N');
  EXPECT_EQ(fake.messages, (std::vector<std::string>{l1, l2, l3, "H", "HY"}));
  EXPECT_EQ(fake.data, text(one) + text(two) + text(three));
  EXPECT_EQ(readFile(work), l2 + "\n");
  EXPECT_FALSE(exists(d1));
  EXPECT_TRUE(exists(d2));
  EXPECT_FALSE(exists(d3));
  EXPECT_EQ(session.stats.filesSent, 2u);
  EXPECT_EQ(countOf(alpha->log(), "seof: Host was unable to save file after transmission"), 1u);
  EXPECT_EQ(countOf(alpha->syslog(), "->"), 2u);
  EXPECT_EQ(session.host->stats.status, HostStatusCode::calledThisRun);

  // The next conversation sends it.
  fake = Fake{};
  fake.replies = {"SY", "CY", "HY"};
  process(session, true, 'z');
  EXPECT_EQ(fake.messages, (std::vector<std::string>{l2, "H", "HY"}));
  EXPECT_FALSE(exists(work));
  EXPECT_FALSE(exists(d2));
}

TEST_F(StepsTest, SendersAnswersToReplies) {
  struct Case {
    const char *name;
    std::vector<std::string> replies;
    const char *logged;             // a message the reply leads to
    std::vector<std::string> sent;  // commands after the request
  };
  const Case cases[] = {
      {"SN with reason", {"SN2", "HY"}, "ssfile: Remote host rejected file ~/one, reason 2", {"H", "HY"}},
      {"SN alone", {"SN", "HY"}, "ssfile: Remote host rejected file ~/one, reason unknown", {"H", "HY"}},
      {"invalid S reply",
       {"SX and a long tail that goes on and on beyond fifty characters of text"},
       "Invalid response from remote: SX and a long tail that goes on and on beyond fift\n",
       {}},
      {"invalid C reply", {"SY", "XY"}, "Invalid response from remote: XY", {}},
      {"invalid H reply", {"SY", "CY", "HX"}, "Invalid response from remote: HX", {"H"}},
      {"lost after SY", {"SY"}, "process: Connection lost to beta, previous system state = i", {}},
      {"HN switches roles", {"SY", "CY", "HN", "H", "HY"}, "sbreak: Switch into slave mode", {"H", "HY"}},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(alpha->path("spool"));
    fs::create_directories(alpha->path("spool"));
    writeFile(alpha->path("log.txt"), "");
    alpha->spoolData("D.alphaC0001", harness::fileBytes(4, 100));
    alpha->queueLines("C.betaC0001", "S one ~/one uucp -C D.alphaC0001\n");
    load(true);
    fake = Fake{};
    fake.replies.assign(test.replies.begin(), test.replies.end());
    process(session, true, 'z');
    EXPECT_NE(alpha->log().find(test.logged), std::string::npos) << alpha->log();
    std::vector<std::string> after(fake.messages.begin() + 1, fake.messages.end());
    EXPECT_EQ(after, test.sent);
    PopDir();
  }
}

// eofpkt asking for the file again: rewound and sent in full once more.
TEST_F(StepsTest, SenderResendsTheWholeFileWhenAsked) {
  const auto one = harness::fileBytes(5, 5000);
  alpha->spoolData("D.alphaC0001", one);
  alpha->queueLines("C.betaC0001", "S one ~/one uucp -C D.alphaC0001\n");
  load(true);
  fake.replies = {"SY", "CY", "HY"};
  fake.eofResults = {PROTO_RESEND, PROTO_RESEND, PROTO_OK};
  process(session, true, 'z');
  EXPECT_EQ(fake.data, text(one) + text(one) + text(one));
  EXPECT_EQ(fake.sendFileStarts, 3u);
  EXPECT_EQ(countOf(alpha->log(), "Remote system asks that the file be resent"), 2u);
  EXPECT_EQ(session.stats.filesSent, 1u);
  // Only the bytes of the copy that arrived count, plus the commands.
  EXPECT_EQ(session.stats.bytesSent, 5000u + 33 + 2 + 3);
}

// The receiving side: getpkt reporting that the file starts again (f's
// resend) rewinds the output; a zero-length packet right after a full
// buffer ends the file.
TEST_F(StepsTest, ReceiverRestartsTheFileAndEndsAfterAFullBuffer) {
  load(false);
  const std::string first(PACKET, 'x');
  std::string expected;
  fake.replies = {"S /their/r.bin ~/r.bin uucp -", "H", "HY"};
  fake.packets = {{PROTO_OK, first}, {PROTO_OK, first}, {PROTO_RESEND, ""}};
  // 1024 bytes of transfer buffer: exactly 16 packets fill it.
  for (int i = 0; i < 16; ++i) {
    const std::string packet(PACKET, static_cast<char>('a' + i));
    fake.packets.emplace_back(PROTO_OK, packet);
    expected += packet;
  }
  fake.packets.emplace_back(PROTO_OK, "");
  testline::settings().xferBufSize = 1024;
  process(session, false, 'z');
  EXPECT_EQ(readFile(alpha->path("pub/r.bin")), expected) << alpha->log();
  EXPECT_EQ(fake.messages, (std::vector<std::string>{"SY", "CY", "HY"}));
  EXPECT_EQ(fake.receiveFileStarts, 2u);
  EXPECT_EQ(countOf(alpha->log(), "rdata: Remote system is sending the file again"), 1u);
  EXPECT_EQ(session.stats.filesReceived, 1u);
  EXPECT_TRUE(tempFilesBelow(alpha->path("pub")).empty());
}

// A receiver that answers every copy with "send it again": the sender sends
// the file once and again at most MAX_RESENDS_PER_FILE times, then gives it
// up with one message and ends the conversation; the request and its data
// stay queued for the next call.
TEST_F(StepsTest, SenderGivesUpAFileAskedForTooOften) {
  struct Case {
    const char *name;
    int resends;  // "R" answers before "G"
  };
  const Case cases[] = {
      {"sent at once", 0},
      {"sent again once", 1},
      {"sent again up to the bound", MAX_RESENDS_PER_FILE},
      {"one past the bound", MAX_RESENDS_PER_FILE + 1},
      {"asked for without end", 1000},
  };
  const auto one = harness::fileBytes(6, 3000);
  const std::string request = "S one ~/one uucp -C D.alphaC0001";
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(alpha->path("spool"));
    fs::create_directories(alpha->path("spool"));
    writeFile(alpha->path("log.txt"), "");
    const std::string data = alpha->spoolData("D.alphaC0001", one);
    const std::string work = alpha->queueLines("C.betaC0001", request + "\n");
    load(true);
    fake = Fake{};
    fake.replies = {"SY", "CY", "HY"};
    fake.eofResults.assign(static_cast<size_t>(test.resends), PROTO_RESEND);
    process(session, true, 'z');
    PopDir();

    const bool givenUp = test.resends > MAX_RESENDS_PER_FILE;
    const int copies = std::min(test.resends, MAX_RESENDS_PER_FILE) + 1;
    std::string sent;
    for (int i = 0; i < copies; ++i) sent += text(one);
    const std::string log = alpha->log();
    EXPECT_EQ(fake.sendFileStarts, static_cast<unsigned>(copies));
    EXPECT_TRUE(fake.data == sent) << fake.data.size() << " bytes sent";
    EXPECT_EQ(countOf(log, "Remote system asks that the file be resent"), static_cast<size_t>(copies - 1));
    EXPECT_EQ(countOf(log, "given up"), givenUp ? 1u : 0u) << log;
    if (givenUp) {
      EXPECT_NE(log.find("seof: Remote system asked for \"one\" again 11 times, given up"), std::string::npos)
          << log;
      EXPECT_EQ(fake.messages, std::vector<std::string>{request});
      EXPECT_EQ(session.stats.filesSent, 0u);
      EXPECT_EQ(readFile(work), request + "\n");
      EXPECT_TRUE(exists(data));
      EXPECT_EQ(session.host->stats.status, HostStatusCode::conversationFailed);
    } else {
      EXPECT_EQ(fake.messages, (std::vector<std::string>{request, "H", "HY"}));
      EXPECT_EQ(session.stats.filesSent, 1u);
      EXPECT_FALSE(exists(work));
      EXPECT_FALSE(exists(data));
    }
  }
}

// The receiving side of the same: a file that arrives damaged on every
// copy is asked for again at most MAX_RESENDS_PER_FILE times, then given
// up; nothing of it is stored.
TEST_F(StepsTest, ReceiverGivesUpAFileDamagedTooOften) {
  struct Case {
    const char *name;
    int damaged;  // copies that end in a resend request
  };
  const Case cases[] = {
      {"good at once", 0},
      {"damaged once", 1},
      {"damaged up to the bound", MAX_RESENDS_PER_FILE},
      {"damaged once past the bound", MAX_RESENDS_PER_FILE + 1},
  };
  const std::string part(PACKET, 'p'), good(PACKET, 'g');
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(alpha->path("spool"));
    fs::create_directories(alpha->path("spool"));
    fs::remove(alpha->path("pub/r.bin"));
    writeFile(alpha->path("log.txt"), "");
    load(false);
    fake = Fake{};
    fake.replies = {"S /their/r.bin ~/r.bin uucp -", "H", "HY"};
    for (int i = 0; i < test.damaged; ++i) {
      fake.packets.emplace_back(PROTO_OK, part);
      fake.packets.emplace_back(PROTO_RESEND, "");
    }
    fake.packets.emplace_back(PROTO_OK, good);
    fake.packets.emplace_back(PROTO_OK, "");
    process(session, false, 'z');
    PopDir();

    const bool givenUp = test.damaged > MAX_RESENDS_PER_FILE;
    const std::string log = alpha->log();
    EXPECT_EQ(test_files::countLogged(log, "rdata: Remote system is sending the file again"),
              static_cast<size_t>(std::min(test.damaged, MAX_RESENDS_PER_FILE)));
    EXPECT_EQ(countOf(log, "given up"), givenUp ? 1u : 0u) << log;
    EXPECT_TRUE(tempFilesBelow(alpha->path("pub")).empty());
    if (givenUp) {
      EXPECT_NE(log.find("rdata: File from beta damaged 11 times, given up"), std::string::npos) << log;
      EXPECT_EQ(fake.messages, std::vector<std::string>{"SY"});
      EXPECT_FALSE(exists(alpha->path("pub/r.bin")));
      EXPECT_EQ(session.stats.filesReceived, 0u);
    } else {
      EXPECT_EQ(fake.messages, (std::vector<std::string>{"SY", "CY", "HY"}));
      EXPECT_EQ(readFile(alpha->path("pub/r.bin")), good);
      EXPECT_EQ(session.stats.filesReceived, 1u);
    }
  }
}

// Another daemon starting a conversation removes the temporary files no
// running process holds. A received file waits, complete and closed, for
// the sender's digest and then for its rename: all that time it stays held,
// and the clean-up leaves it alone.
TEST_F(StepsTest, ACompleteFileWaitingForItsDigestIsNotTakenByAClean) {
  struct Case {
    const char *name;
    const char *request;
  };
  const Case cases[] = {
      {"public directory", "S /their/r.bin ~/r.bin uucp -"},
      {"spool file", "S D.betaX0001 D.betaX0001 uucp - D.betaX0001 0666"},
  };
  const std::string good(PACKET, 'g');
  Crc64 digest;
  digest.update(good.data(), good.size());
  char digestMessage[DIGEST_MESSAGE_SIZE];
  formatDigestMessage(digest.value(), digestMessage);
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove(alpha->path("pub/r.bin"));
    load(false);
    session.fileDigests = true;
    fake = Fake{};
    fake.replies = {test.request, digestMessage, "H", "HY"};
    fake.packets = {{PROTO_OK, good}, {PROTO_OK, ""}};
    CleanReport report;
    fake.beforeDigest = [&] {
      cleanTemporaryFiles({alpha->path("spool")}, 0, false, report, CleanDepth::topOnly);
      cleanTemporaryFiles({alpha->path("pub")}, 0, false, report, CleanDepth::wholeTree);
    };
    process(session, false, 'z');
    PopDir();
    session.fileDigests = false;

    EXPECT_TRUE(report.removed.empty()) << report.removed.front();
    EXPECT_EQ(report.held.size(), 1u);
    EXPECT_EQ(fake.messages, (std::vector<std::string>{"SY", "CY", "HY"})) << alpha->log();
    EXPECT_EQ(session.stats.filesReceived, 1u);
    size_t stored = 0;
    for (const auto &entry : fs::recursive_directory_iterator(alpha->path("spool")))
      if (entry.is_regular_file() && readFile(entry.path().string()) == good) ++stored;
    if (exists(alpha->path("pub/r.bin")) && readFile(alpha->path("pub/r.bin")) == good) ++stored;
    EXPECT_EQ(stored, 1u);
    EXPECT_TRUE(tempFilesBelow(alpha->path("pub")).empty());
    EXPECT_TRUE(tempFilesBelow(alpha->path("spool")).empty());
  }
}

// A stop request during a conversation aborts it once, in order.
TEST_F(StepsTest, StopRequestTurnsIntoOneOrderlyAbort) {
  load(false);
  fake.replies = {"S /their/r.bin ~/r.bin uucp -"};
  fake.packets = {{PROTO_OK, std::string(PACKET, 'x')}};
  terminateProcessing = true;
  process(session, false, 'z');
  terminateProcessing = false;
  const std::string log = alpha->log();
  EXPECT_EQ(countOf(log, "process: Aborting connection to beta, previous system state = "), 1u) << log;
  EXPECT_TRUE(fake.messages.empty());
  EXPECT_EQ(session.host->stats.status, HostStatusCode::conversationFailed);
}

// A transferred file's data reaches the disk in large blocks: 60 KiB of
// packet-sized writes stay in its buffer (the C library's own choice would
// have written every 4 KiB).
TEST(TransferBuffer, FileDataIsWrittenInLargeBlocks) {
  TransferState xfer;
  xfer.file.reset(tmpfile());
  ASSERT_TRUE(xfer.file);
  ASSERT_TRUE(bufferStream(xfer));
  const std::string packet(1024, 'd');
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(fwrite(packet.data(), 1, packet.size(), xfer.file.get()), packet.size());
  struct stat st {};
  ASSERT_EQ(fstat(fileno(xfer.file.get()), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(fflush(xfer.file.get()), 0);
  ASSERT_EQ(fstat(fileno(xfer.file.get()), &st), 0);
  EXPECT_EQ(st.st_size, 60 * 1024);
}

}  // namespace
