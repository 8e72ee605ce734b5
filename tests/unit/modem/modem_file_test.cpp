// Modem files: defaults, required keywords, reload rules, options, suites,
// the load-time clamps, and the g-family window and packet sizes.
#include <gtest/gtest.h>

#include "support/testline.h"
#include "support/modem_support.h"

using namespace modem_test;

namespace {

// Clears the shared modem state before and after each test, because the settings and the line that
// testline hands out outlive a single test. Tests write their modem files through config and then
// load them by name with getmodem.
class ModemFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetModemState();
    // The result is ignored because no such file exists and the load has to fail. A failed load
    // leaves no modem loaded, so a test that reuses a name from an earlier test gets its file read
    // instead of being taken for a repeat.
    getmodem("none-loaded-yet", testline::settings(),
             testline::line());  // forget the last modem of an earlier test
  }
  void TearDown() override { resetModemState(); }
  ModemConfig config;
};

using Words = std::vector<std::string>;
// Copies the list into a vector so that a whole word list can be compared with a literal in one
// check. Empty words are kept, which matters for chat lists that start with "".
Words words(const StringList &list) { return Words(list.begin(), list.end()); }

const char *const minimal = "device=COM1\ndialprefix=ATDT\n";

TEST_F(ModemFileTest, DefaultsOfAFileThatSetsNoNumbers) {
  config.modemFile("plain", minimal);
  ASSERT_TRUE(getmodem("plain", testline::settings(), testline::line()));
  // The values are copied when the table is built, so it must come after the load. A value of 999
  // for priority and prioritydelta means unset: setPrty(999, 999) leaves the process priority
  // alone.
  const struct {
    const char *keyword;
    long value;
    long expected;
  } values[] = {
      {"answerdelay", testline::settings().answerDelay, 2},
      {"answertimeout", testline::settings().answerTimeout, 30},
      {"biggpacketsize", testline::settings().GPacketSize, 512},
      {"biggwindowsize", testline::settings().GWindowSize, 0},
      {"chardelay", testline::settings().charDelay, 0},
      {"dialtimeout", testline::settings().dialTimeout, 40},
      {"epackettimeout", testline::settings().ePacketTimeout, 60},
      {"fpacketsize", testline::settings().fPacketSize, 1024},
      {"fpackettimeout", testline::settings().fPacketTimeout, 20},
      {"gpacketsize", testline::settings().gPacketSize, 64},
      {"gpackettimeout", testline::settings().gPacketTimeout, 10},
      {"gwindowsize", testline::settings().gWindowSize, 0},
      {"inspeed", testline::settings().inSpeed, 0},
      {"logindeadline", testline::settings().loginDeadline, 20},
      {"maximumerrors", testline::settings().maxErr, 10},
      {"modemtimeout", testline::settings().modemTimeout, 3},
      {"priority", testline::settings().priority, 999},
      {"prioritydelta", testline::settings().prioritydelta, 999},
      {"scripttimeout", testline::settings().scriptTimeout, 30},
      {"scriptechotimeout", testline::settings().scriptEchoTimeout, 5},
      {"startuptimeout", testline::settings().startupTimeout, 40},
      {"transferbuffer", testline::settings().xferBufSize, 4096},
      {"tpackettimeout", testline::settings().tPacketTimeout, 60},
      {"vpacketsize", testline::settings().vPacketSize, 1024},
      {"vwindowsize", testline::settings().vWindowSize, 0},
  };
  for (const auto &v : values) EXPECT_EQ(v.value, v.expected) << v.keyword;
  EXPECT_STREQ(testline::settings().device, "COM1");
  EXPECT_STREQ(testline::settings().dialPrefix, "ATDT");
  EXPECT_EQ(testline::settings().dialSuffix, nullptr);
  EXPECT_EQ(testline::settings().suite, nullptr);
  for (const StringList *list :
       {&testline::settings().answer, &testline::settings().connect, &testline::settings().hangup,
        &testline::settings().initialize, &testline::settings().noconnect, &testline::settings().ring})
    EXPECT_TRUE(list->empty());
  // With no options line every option flag is off. The array is walked whole, so a flag added
  // later is covered too.
  for (unsigned char flag : testline::settings().flags) EXPECT_EQ(flag, 0);
  EXPECT_FALSE(testline::line().network());
}

TEST_F(ModemFileTest, EveryKeywordIsRead) {
  // The C++ escapes vanish on the way to the file: \"\" is written as a pair of quotes and \\d as
  // \d. The file therefore holds the chat strings as a user would type them.
  config.modemFile("full",
                   "# a full modem file\n"
                   "description=Test modem\nversion=1\n"
                   "device=COM3\ndialprefix=AT DT\ndialsuffix=;H\n"
                   "initialize=\"\" ATZ OK\nconnect=CONNECT\nnoconnect=BUSY \"NO CARRIER\"\n"
                   "hangup=\"\" \\d+++\\d\\c OK ATH OK\nring=RING\nanswer=\"\" ATA CONNECT\n"
                   "answerdelay=1\nanswertimeout=20\nbiggpacketsize=1024\nbiggwindowsize=5\n"
                   "chardelay=10\ndialtimeout=50\nepackettimeout=70\nfpacketsize=256\n"
                   "fpackettimeout=25\ngpacketsize=128\ngpackettimeout=12\ngwindowsize=3\n"
                   "inspeed=19200\nmaximumerrors=20\nmodemtimeout=4\npriority=2\nprioritydelta=40\n"
                   "scripttimeout=31\nscriptechotimeout=6\nstartuptimeout=41\n"
                   "transferbuffer=8192\ntpackettimeout=61\nvpacketsize=256\nvwindowsize=4\n"
                   "options=direct fixedspeed variablepacket largepacket carrierdetect\n");
  LogCapture log(1);
  ASSERT_TRUE(getmodem("full", testline::settings(), testline::line()));
  // A plain string keyword keeps its blanks, so "AT DT" stays one value. The list keywords below
  // are split at blanks, except inside quotes: BUSY "NO CARRIER" gives two words and "" gives an
  // empty one.
  EXPECT_STREQ(testline::settings().dialPrefix, "AT DT");
  EXPECT_STREQ(testline::settings().dialSuffix, ";H");
  EXPECT_EQ(words(testline::settings().initialize), (Words{"", "ATZ", "OK"}));
  EXPECT_EQ(words(testline::settings().noconnect), (Words{"BUSY", "NO CARRIER"}));
  // Chat escapes such as \d and \c are stored as written. Loading only splits the words and does
  // not interpret them.
  EXPECT_EQ(words(testline::settings().hangup), (Words{"", "\\d+++\\d\\c", "OK", "ATH", "OK"}));
  EXPECT_EQ(words(testline::settings().answer), (Words{"", "ATA", "CONNECT"}));
  EXPECT_EQ(words(testline::settings().ring), (Words{"RING"}));
  EXPECT_EQ(words(testline::settings().connect), (Words{"CONNECT"}));
  EXPECT_EQ(testline::settings().inSpeed, 19200);
  EXPECT_EQ(testline::settings().xferBufSize, 8192);
  EXPECT_EQ(testline::settings().charDelay, 10);
  EXPECT_EQ(testline::settings().priority, 2);
  EXPECT_EQ(testline::settings().prioritydelta, 40);
  EXPECT_EQ(testline::settings().GWindowSize, 5);
  // The five options in the file must cover the whole flags array. A new flag makes this fail
  // until its option is added to the text above.
  for (unsigned char flag : testline::settings().flags) EXPECT_EQ(flag, 1);
  // Only some of the numbers are checked by value. This check covers the rest as far as the loader
  // knowing their keywords.
  EXPECT_EQ(log.text().find("Unknown keyword"), std::string::npos) << log.text();
}

TEST_F(ModemFileTest, RequiredKeywordsConcernTheFileBeingLoaded) {
  config.modemFile("good", minimal);
  config.modemFile("nodevice", "dialprefix=ATDT\ninitialize=x\n");
  config.modemFile("nothing", "# empty\n");
  // Loading a complete file first is the point of the test: device and dialprefix are now set, and
  // the next file must not pass on values left over from this one.
  ASSERT_TRUE(getmodem("good", testline::settings(), testline::line()));
  {
    LogCapture log(1);
    EXPECT_FALSE(getmodem("nodevice", testline::settings(), testline::line()));
    // The count is exactly one because this file does set dialprefix; only the keyword that is
    // really absent may be reported.
    EXPECT_EQ(countOf(log.text(), "getmodem: configuration parameter \"device\" must be set."), 1u);
  }
  // A failed load leaves the defaults and no modem loaded.
  EXPECT_TRUE(testline::settings().initialize.empty());
  // The failed file did set dialprefix=ATDT, so a null here shows that values already read are
  // dropped when the load fails.
  EXPECT_EQ(testline::settings().dialPrefix, nullptr);
  {
    LogCapture log(1);
    EXPECT_FALSE(getmodem("nothing", testline::settings(), testline::line()));
    // Both required keywords are absent and both are reported, so the check does not stop at the
    // first one.
    EXPECT_EQ(countOf(log.text(), "must be set."), 2u);
    EXPECT_NE(log.text().find("\"dialprefix\" must be set."), std::string::npos);
  }
  // The same name is read again after a failure.
  config.modemFile("nothing", minimal);
  EXPECT_TRUE(getmodem("nothing", testline::settings(), testline::line()));
}

TEST_F(ModemFileTest, TheSameModemTwiceInARowIsReadOnce) {
  config.modemFile("A", std::string(minimal) + "gpacketsize=128\n");
  config.modemFile("B", std::string(minimal) + "initialize=\"\" ATZ OK\n");
  // This capture spans the whole test, so the counts of loading messages below add up: 1 after the
  // first two calls, 3 at the end.
  LogCapture log(3);
  ASSERT_TRUE(getmodem("A", testline::settings(), testline::line()));
  config.modemFile("A", std::string(minimal) + "gpacketsize=256\n");
  ASSERT_TRUE(getmodem("A", testline::settings(), testline::line()));
  // The file on disk now says 256, but the name equals that of the modem already loaded, so the
  // file is not opened again and 128 stands.
  EXPECT_EQ(testline::settings().gPacketSize, 128);
  EXPECT_EQ(countOf(log.text(), "getmodem: loading modem configuration file"), 1u);

  ASSERT_TRUE(getmodem("B", testline::settings(), testline::line()));
  EXPECT_EQ(testline::settings().initialize.size(), 3u);
  // B does not set gpacketsize. Getting 64 rather than A's 128 shows that each real load starts
  // again from the defaults.
  EXPECT_EQ(testline::settings().gPacketSize, 64);
  ASSERT_TRUE(getmodem("A", testline::settings(), testline::line()));
  // Loading B in between made A a different name from the last one, so A is read again and its new
  // text takes effect.
  EXPECT_EQ(testline::settings().gPacketSize, 256);
  EXPECT_TRUE(testline::settings().initialize.empty());
  EXPECT_EQ(countOf(log.text(), "getmodem: loading modem configuration file"), 3u);
  // Names are compared exactly.
  EXPECT_FALSE(getmodem("a", testline::settings(), testline::line()));
}

TEST_F(ModemFileTest, LongLinesNulsAndAMissingSuiteAreReported) {
  // The tail of an over-long line never becomes a setting of its own.
  config.modemFile("long", std::string(minimal) + "#" + std::string(4094, 'c') + "gpacketsize=128\n" +
                               "description=" + std::string(5000, 'd') + "\n");
  {
    LogCapture log(0);
    ASSERT_TRUE(getmodem("long", testline::settings(), testline::line()));
    EXPECT_EQ(testline::settings().gPacketSize, 64);
    const std::string text = log.text();
    EXPECT_NE(text.find("long.MDM line 3 is longer than 4095 characters, ignored"), std::string::npos)
        << text;
    // The number is still 4, so an over-long line counts as one line and not as the pieces it was
    // read in.
    EXPECT_NE(text.find("long.MDM line 4 is longer than 4095 characters, ignored"), std::string::npos)
        << text;
  }
  // The explicit length is needed because a string built from a plain char pointer would end at
  // the NUL. The line is dropped whole: cutting it at the NUL would leave a valid gpacketsize=128,
  // and the check below expects 64.
  config.modemFile("nul", std::string(minimal) + std::string("gpacketsize=128\0x\n", 17));
  {
    LogCapture log(0);
    ASSERT_TRUE(getmodem("nul", testline::settings(), testline::line()));
    EXPECT_EQ(testline::settings().gPacketSize, 64);
    EXPECT_NE(log.text().find("nul.MDM line 3 holds a NUL character, ignored"), std::string::npos)
        << log.text();
  }
  config.modemFile("nosuite", "device=COM2\ndialprefix=x\n");
  {
    LogCapture log(0);
    ASSERT_TRUE(getmodem("nosuite", testline::settings(), testline::line()));
    // A missing suite is only a warning. The load succeeds and the message names the suite that
    // was chosen.
    EXPECT_NE(log.text().find("nosuite.MDM sets no suite=; using the first suite (internal)"),
              std::string::npos)
        << log.text();
  }
}

TEST_F(ModemFileTest, SuiteChoiceAndOptions) {
  config.modemFile("pipe", "device=COM2\ndialprefix=x\nsuite=namedpipes\n");
  config.modemFile("bad", "device=COM2\ndialprefix=x\nsuite=carrierpigeon\n");
  // Options add up over several lines and are applied in order. The first line turns carrierdetect
  // on, the second turns direct on and carrierdetect off again through the "no" prefix.
  config.modemFile("opts", std::string(minimal) + "options=carrierdetect\noptions=direct nocarrierdetect\n");
  config.modemFile("junk", std::string(minimal) + "options=direct warpdrive\nporttimeout=30\n");

  ASSERT_TRUE(getmodem("pipe", testline::settings(), testline::line()));
  // The named pipe suite replaces the device, so COM2 from the file is not kept, and the line
  // becomes a network one.
  EXPECT_STREQ(testline::settings().device, "pipe");
  EXPECT_TRUE(testline::line().network());
  {
    LogCapture log(1);
    // A suite that is named but unknown fails the load, unlike a missing one, which falls back to
    // the first suite.
    EXPECT_FALSE(getmodem("bad", testline::settings(), testline::line()));
    EXPECT_NE(log.text().find("carrierpigeon"), std::string::npos);
  }
  ASSERT_TRUE(getmodem("opts", testline::settings(), testline::line()));
  // The earlier pipe modem had switched the line to a network suite. Loading a file without suite=
  // must switch it back.
  EXPECT_FALSE(testline::line().network());
  EXPECT_EQ(testline::settings().flags[MODEM_DIRECT], 1);
  EXPECT_EQ(testline::settings().flags[MODEM_CARRIERDETECT], 0);

  LogCapture log(2);
  const bool loaded = getmodem("junk", testline::settings(), testline::line());
  EXPECT_TRUE(loaded);
  // An unknown option goes to the log with the file and line that name it.
  EXPECT_NE(log.text().find("junk.MDM:3: Invalid or system option 'warpdrive' specified"), std::string::npos)
      << log.text();
  // An unknown option does not cancel the valid ones on its line: direct, given before warpdrive,
  // stays on. An obsolete keyword does not fail the load either.
  EXPECT_EQ(testline::settings().flags[MODEM_DIRECT], 1);
  EXPECT_NE(log.text().find("Obsolete keyword \"porttimeout\" ignored."), std::string::npos);
}

TEST_F(ModemFileTest, MissingFileAndPortNames) {
  {
    LogCapture log(1);
    EXPECT_FALSE(getmodem("ghost", testline::settings(), testline::line()));
    EXPECT_NE(log.text().find("getmodem: Unable to locate configuration for ghost"), std::string::npos);
    EXPECT_NE(log.text().find("ghost.MDM"), std::string::npos);
  }
  // A port name given as a modem type ends the process instead of returning false. EXPECT_EXIT
  // runs the call in a child process, so the test program itself goes on.
  EXPECT_EXIT(getmodem("COM2", testline::settings(), testline::line()), ::testing::ExitedWithCode(69),
              "Modem type COM2 is invalid; Pimble suspects your .*/systems file is obsolete.");
}

TEST_F(ModemFileTest, NumbersThatWouldBreakAProtocolAreClamped) {
  struct ClampCase {
    const char *line;
    // Points into the shared settings, which each load fills in place, so the table can be built
    // once and each pointer read after its own load.
    int16_t *variable;
    int expected;
  };
  // The replacement depends on the setting. Negative g-family packet and window sizes become 0,
  // protocol timeouts and maximumerrors rise to 1, while fpacketsize and the startup and login
  // waits go back to their defaults.
  const ClampCase cases[] = {
      {"maximumerrors=0", &testline::settings().maxErr, 1},
      {"maximumerrors=-3", &testline::settings().maxErr, 1},
      {"gpacketsize=-64", &testline::settings().gPacketSize, 0},
      {"biggpacketsize=-1", &testline::settings().GPacketSize, 0},
      {"vpacketsize=-512", &testline::settings().vPacketSize, 0},
      {"fpacketsize=0", &testline::settings().fPacketSize, 1024},
      {"fpacketsize=-5", &testline::settings().fPacketSize, 1024},
      {"gpackettimeout=0", &testline::settings().gPacketTimeout, 1},
      {"fpackettimeout=-2", &testline::settings().fPacketTimeout, 1},
      {"tpackettimeout=0", &testline::settings().tPacketTimeout, 1},
      {"epackettimeout=0", &testline::settings().ePacketTimeout, 1},
      {"gwindowsize=-1", &testline::settings().gWindowSize, 0},
      {"biggwindowsize=-7", &testline::settings().GWindowSize, 0},
      {"vwindowsize=-2", &testline::settings().vWindowSize, 0},
      // Waits of zero or less, or numbers too large to hold, never mean
      // "no wait".
      {"startuptimeout=0", &testline::settings().startupTimeout, 40},
      {"startuptimeout=-5", &testline::settings().startupTimeout, 40},
      {"startupdeadline=0", &testline::settings().startupDeadline, 60},
      {"startupdeadline=-60", &testline::settings().startupDeadline, 60},
      {"logindeadline=0", &testline::settings().loginDeadline, 20},
      {"logindeadline=-20", &testline::settings().loginDeadline, 20},
  };
  int n = 0;
  for (const ClampCase &c : cases) {
    SCOPED_TRACE(c.line);
    // Each case gets its own name, since loading the same name twice in a row would skip the file
    // and test the previous case again.
    const std::string name = "clamp" + std::to_string(n++);
    config.modemFile(name, std::string(minimal) + c.line + "\n");
    LogCapture log(0);
    ASSERT_TRUE(getmodem(name.c_str(), testline::settings(), testline::line()));
    EXPECT_EQ(*c.variable, c.expected);
    EXPECT_NE(log.text().find("is out of range, using " + std::to_string(c.expected)), std::string::npos)
        << log.text();
  }
  config.modemFile("buffer", std::string(minimal) + "transferbuffer=0\n");
  ASSERT_TRUE(getmodem("buffer", testline::settings(), testline::line()));
  EXPECT_EQ(testline::settings().xferBufSize, 4096);
  struct NamedCase {
    const char *line;
    long expected;
    const char *said;
  };
  // Too large has two outcomes. 2000000000 fits in 32 bits and is cut to MAX_TRANSFER_BUFFER,
  // while 99999999999 does not fit and gives the default 4096. Likewise 40000 is above the 32767
  // of a 16-bit setting, so startuptimeout returns to 40.
  const NamedCase named[] = {
      {"transferbuffer=2000000000", MAX_TRANSFER_BUFFER,
       "transferbuffer value 2000000000 is out of range, using "},
      {"transferbuffer=99999999999", 4096,
       "\"transferbuffer\" value \"99999999999\" is out of range, using 4096"},
      {"startuptimeout=40000", 40, "\"startuptimeout\" value \"40000\" is out of range, using 40"},
      {"startuptimeout=99999999999999999999", 40, "is out of range, using 40"},
  };
  for (const NamedCase &c : named) {
    SCOPED_TRACE(c.line);
    const std::string name = "named" + std::to_string(n++);
    config.modemFile(name, std::string(minimal) + c.line + "\n");
    LogCapture log(0);
    ASSERT_TRUE(getmodem(name.c_str(), testline::settings(), testline::line()));
    // rfind with position 0 can only match at the start, so this asks whether the line begins with
    // transferbuffer and picks the setting to compare.
    const long value = std::string(c.line).rfind("transferbuffer", 0) == 0
                           ? testline::settings().xferBufSize
                           : testline::settings().startupTimeout;
    EXPECT_EQ(value, c.expected);
    EXPECT_NE(log.text().find(c.said), std::string::npos) << log.text();
  }
  // A g-family size of 0 keeps its meaning: the protocol's largest.
  config.modemFile("zero", std::string(minimal) + "gpacketsize=0\ngwindowsize=0\n");
  LogCapture log(0);
  ASSERT_TRUE(getmodem("zero", testline::settings(), testline::line()));
  EXPECT_EQ(testline::settings().gPacketSize, 0);
  // Zero must also pass without a message, because it is a valid choice here and not a corrected
  // mistake.
  EXPECT_EQ(log.text().find("out of range"), std::string::npos);
}

TEST_F(ModemFileTest, GFamilyPacketAndWindowSizes) {
  struct SizeCase {
    char protocol;
    int16_t *packet;
    int16_t packetValue;
    // The limit the caller passes in; it is also the result when the setting is 0.
    unsigned largest;
    unsigned expected;
    bool rounded;  // the rounding message
  };
  // Sizes go down to a power of two: 100 gives 64 and 1000 gives 512. 50 is below the smallest
  // size, 64, and ends as the largest, with the message. 8192 is capped at 4096 silently, but 4095
  // with a limit of 1024 still logs the rounding, so rounding is not skipped when the cap applies.
  const SizeCase packets[] = {
      {'g', &testline::settings().gPacketSize, 100, 4096, 64, true},
      {'g', &testline::settings().gPacketSize, 0, 4096, 4096, false},
      {'g', &testline::settings().gPacketSize, 50, 4096, 4096, true},
      {'g', &testline::settings().gPacketSize, 64, 4096, 64, false},
      {'G', &testline::settings().GPacketSize, 1000, 4096, 512, true},
      {'G', &testline::settings().GPacketSize, 8192, 4096, 4096, false},
      {'v', &testline::settings().vPacketSize, 512, 4096, 512, false},
      {'v', &testline::settings().vPacketSize, 4095, 1024, 1024, true},
  };
  for (const SizeCase &c : packets) {
    SCOPED_TRACE(std::string(1, c.protocol) + " " + std::to_string(c.packetValue));
    *c.packet = c.packetValue;
    LogCapture log(0);
    EXPECT_EQ(GetGPacket(testline::settings(), c.largest, c.protocol), c.expected);
    // The search result is compared with the flag, so a message that should not be there fails the
    // case just as a missing one does.
    EXPECT_EQ(log.text().find("packetsize for " + std::string(1, c.protocol) +
                              " protocol rounded down from ") != std::string::npos,
              c.rounded)
        << log.text();
  }
  // Values are written straight into the settings, past the load-time clamps, so -1 can reach
  // GetGWindow. With a limit of 7, the values 0, -1 and 8 all give 7, and 3 is kept.
  const struct {
    char protocol;
    int16_t *window;
    int16_t value;
    unsigned expected;
  } windows[] = {
      {'v', &testline::settings().vWindowSize, 0, 7},  {'v', &testline::settings().vWindowSize, 3, 3},
      {'g', &testline::settings().gWindowSize, 8, 7},  {'G', &testline::settings().GWindowSize, 7, 7},
      {'g', &testline::settings().gWindowSize, -1, 7},
  };
  for (const auto &w : windows) {
    *w.window = w.value;
    EXPECT_EQ(GetGWindow(testline::settings(), 7, w.protocol), w.expected) << w.protocol << " " << w.value;
  }
  // f has packet settings of its own but no window in the g family, so asking for one is fatal, as
  // is an unknown letter in GetGPacket.
  EXPECT_EXIT(GetGWindow(testline::settings(), 7, 'f'), ::testing::ExitedWithCode(69),
              "GetGWindow: Invalid protocol f");
  EXPECT_EXIT(GetGPacket(testline::settings(), 64, 'x'), ::testing::ExitedWithCode(69),
              "GetGPacket: Invalid protocol x");
}

}  // namespace
