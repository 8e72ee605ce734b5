// Requests as work-file lines and remote commands: fields, limits, spool
// names; the transfer buffer and the transfer-log sequence.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/testline.h"
#include "transfer/requests.h"
#include "protocols/protocol.h"
#include "session/session.h"
#include "transfer/transfer.h"
#include "modem/modem_file.h"

namespace {

// Runs a table of request lines through parseRequest and compares the verdict, the verb, whether a
// reason was given, and the parsed fields. The spool-name and path helpers are then checked on
// plain strings. The last test calls initTransfer repeatedly on one Session, setting the sequence,
// the buffer setting or the packet size before each call, since its results follow from those
// values. A null source marks a row whose fields are not compared.
struct ParseCase {
  const char *name;
  std::string line;
  bool valid;
  char verb;
  const char *source, *destination, *user, *options, *dataFile;
};

// The longest name and the longest options that still parse; the refused rows add one character.
// "/" plus n259.substr(1) is 259 characters and passes, "/" plus n259 is 260 and fails.
const std::string n259 = std::string(259, 'n');
const std::string o15 = std::string(15, 'o');

TEST(ParseRequest, FieldsAndLimits) {
  // A line that has a verb but no data file field yields "D.0", even when it is refused. The empty
  // line is valid, with verb '\0' and an empty data file, so callers can tell it from a request.
  const ParseCase cases[] = {
      {"full", "S /a/b ~/c user -dC D.x1234 0644 dummy 0x10", true, 'S', "/a/b", "~/c", "user", "-dC",
       "D.x1234"},
      {"no data file", "S /a/b ~/c user -d", true, 'S', "/a/b", "~/c", "user", "-d", "D.0"},
      {"no options", "R /a/b /c user", true, 'R', "/a/b", "/c", "user", "", "D.0"},
      {"tabs and runs", "S\t/a/b   ~/c\tuser  -  D.y", true, 'S', "/a/b", "~/c", "user", "-", "D.y"},
      {"verb glued on", "S/a/b ~/c u", true, 'S', "/a/b", "~/c", "u", "", "D.0"},
      {"names of 259", "S /" + n259.substr(1) + " " + n259 + " " + n259 + " " + o15 + " " + n259, true, 'S',
       nullptr, nullptr, nullptr, nullptr, nullptr},
      {"source of 260", "S /" + n259 + " ~/c user", false, 'S', nullptr, nullptr, nullptr, nullptr, nullptr},
      {"destination of 260", "S /a " + n259 + "x user", false, 'S', nullptr, nullptr, nullptr, nullptr,
       nullptr},
      {"user of 260", "R /a /b " + n259 + "x -", false, 'R', nullptr, nullptr, nullptr, nullptr, nullptr},
      {"data file of 260", "S /a /b u - D." + n259, false, 'S', nullptr, nullptr, nullptr, nullptr, nullptr},
      {"options of 16", "S /a /b u " + o15 + "o D.0", false, 'S', nullptr, nullptr, nullptr, nullptr,
       nullptr},
      {"verb alone", "S", false, 'S', "", "", "", "", "D.0"},
      {"no destination", "R /a", false, 'R', "/a", "", "", "", "D.0"},
      {"empty line", "", true, '\0', "", "", "", "", ""},
  };
  for (const ParseCase &test : cases) {
    Request request;
    request.source = "stale";  // nothing of an earlier request survives
    std::string reason;
    EXPECT_EQ(parseRequest(test.line, request, reason), test.valid) << test.name;
    EXPECT_EQ(request.verb, test.verb) << test.name;
    EXPECT_EQ(reason.empty(), test.valid) << test.name;
    // Rows about limits stop here: only the verdict, the verb and the reason are fixed for them,
    // and the verb is set even on refusal.
    if (test.source == nullptr) continue;
    EXPECT_EQ(request.source, test.source) << test.name;
    EXPECT_EQ(request.destination, test.destination) << test.name;
    EXPECT_EQ(request.user, test.user) << test.name;
    EXPECT_EQ(request.options, test.options) << test.name;
    EXPECT_EQ(request.dataFile, test.dataFile) << test.name;
  }
}

// The fields after the data file: mode, notify, the size (S and E), the
// command of an E (the rest of the line), and an R's largest size.
TEST(ParseRequest, SizesNotifyAndTheCommandOfE) {
  const std::optional<uint64_t> none;
  const struct {
    const char *line;
    std::optional<uint64_t> size;
    const char *mode, *notify, *command, *dataFile;
  } cases[] = {
      {"S a b u -C D.x 0644 \"\" 0x10", 16, "0644", "\"\"", "", "D.x"},
      {"S a b u -C D.x 0644 dummy 1048577", 1048577, "0644", "dummy", "", "D.x"},
      {"S a b u -C D.x 0644", none, "0644", "", "", "D.x"},
      {"S a b u -C D.x 0644 \"\" 0xzz", none, "0644", "\"\"", "", "D.x"},
      {"S a b u -C D.x 0644 \"\" -5", none, "0644", "\"\"", "", "D.x"},
      {"R a b u - 0x40000000", 1U << 30, "", "", "", "D.0"},
      {"R a b u -", none, "", "", "", "D.0"},
      {"R a b u - zz", none, "", "", "", "D.0"},
      {"E D.1 D.aN1 u -CNZR D.1 0666 s@x.org 0xc rmail bob carol", 12, "0666", "s@x.org", "rmail bob carol",
       "D.1"},
      {"E D.1 D.aN1 u -C D.1 0666 \"\" 0xc   rmail  a;b  ", 12, "0666", "\"\"", "rmail  a;b  ", "D.1"},
      {"E D.1 D.aN1 u -C D.1 0666 \"\" 0xc", 12, "0666", "\"\"", "", "D.1"},
      // Only an E has a command: anything after an S's size is ignored.
      {"S a b u -C D.x 0644 \"\" 0x1 rmail x", 1, "0644", "\"\"", "", "D.x"},
  };
  for (const auto &c : cases) {
    Request request;
    std::string reason;
    ASSERT_TRUE(parseRequest(c.line, request, reason)) << c.line << ": " << reason;
    EXPECT_EQ(request.size, c.size) << c.line;
    EXPECT_EQ(request.mode, c.mode) << c.line;
    EXPECT_EQ(request.notify, c.notify) << c.line;
    EXPECT_EQ(request.command, c.command) << c.line;
    EXPECT_EQ(request.dataFile, c.dataFile) << c.line;
  }
}

TEST(ParseRequest, SizeFields) {
  const std::optional<uint64_t> none;
  const struct {
    const char *text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0x0", 0},
      {"0X1f", 31},
      {"0x927c0", 600000},
      {"10", 10},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"0xffffffffffffffff", UINT64_MAX},
      {"18446744073709551616", none},
      {"0x10000000000000000", none},
      {"0x", none},
      {"", none},
      {"-5", none},
      {"0x-5", none},
      {"+5", none},
      {"1e3", none},
      {"12 ", none},
  };
  for (const auto &c : cases) EXPECT_EQ(parseSize(c.text), c.value) << '"' << c.text << '"';
}

TEST(ParseRequest, SpoolNames) {
  // One capital letter, then a dot, then no slash or backslash. Nothing need follow the dot, so
  // "D." passes, while "DX.a" fails on its second character.
  const std::pair<const char *, bool> cases[] = {
      {"D.abc1234", true}, {"X.a", true},     {"C.sysC0001", true}, {"D.", true},
      {"d.abc", false},    {"D", false},      {"DX.a", false},      {"D.a/b", false},
      {"D.a\\b", false},   {"/D.abc", false}, {"~/D.abc", false},   {"", false},
  };
  for (const auto &[name, spool] : cases) EXPECT_EQ(isSpoolName(name), spool) << name;
}

TEST(ParseRequest, PathHelpers) {
  EXPECT_EQ(lastComponent("/a/b/c.txt"), "c.txt");
  EXPECT_EQ(lastComponent("c.txt"), "c.txt");
  EXPECT_EQ(lastComponent("/a/b/"), "");
  EXPECT_EQ(appendComponent("/pub/in", "/x/y/z.bin"), "/pub/in/z.bin");
  EXPECT_EQ(appendComponent("/pub/in/", "z.bin"), "/pub/in/z.bin");
  EXPECT_TRUE(namesDirectory("/tmp"));
  // A trailing slash is enough, whether or not the directory exists; without one, a missing path
  // counts as a file.
  EXPECT_TRUE(namesDirectory("/no/such/dir/"));
  EXPECT_FALSE(namesDirectory("/no/such/file"));
}

TEST(InitTransfer, SequenceStartsANewHundredAndTheBufferFitsAPacket) {
  Session session{testline::modem()};
  // The sequence is rounded up to a multiple of 100: 250 becomes 300, while 100 and 0 stay as they
  // are.
  const std::pair<long, long> sequences[] = {{0, 0}, {1, 100}, {100, 100}, {250, 300}, {301, 400}};
  for (const auto &[before, after] : sequences) {
    session.xfer.sequence = before;
    initTransfer(session);
    EXPECT_EQ(session.xfer.sequence, after) << before;
  }
  struct SizeCase {
    int32_t transferBuffer;
    unsigned packet;
    size_t size;
  };
  // The largest of 1024, the setting and the packet size wins: 512 with packets of 64 gives 1024,
  // and 1024 with packets of 4096 gives 4096.
  const SizeCase sizes[] = {
      {0, 64, 1024}, {512, 64, 1024}, {4096, 1024, 4096}, {32768, 4096, 32768}, {1024, 4096, 4096}};
  for (const SizeCase &test : sizes) {
    testline::settings().xferBufSize = test.transferBuffer;
    session.protocol.receivePacketSize = test.packet;
    initTransfer(session);
    EXPECT_EQ(session.xfer.buffer.size(), test.size) << test.transferBuffer << " " << test.packet;
  }
}

}  // namespace
