// Chat scripts over an in-memory line: the matcher and its failure strings,
// the timeout report, every escape of a send string, coalescing, character
// delay, echo checking, alternates and modem lists.
#include <gtest/gtest.h>

#include "support/testline.h"
#include "lines/line.h"
#include "support/modem_support.h"

using namespace modem_test;

namespace {

// The modem code reaches its line through a global, which SetUp points at this fixture's FakeLine.
// TearDown clears it again, since the object dies with the fixture and the next test brings its
// own.
class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetModemState();
    useFakeLine(line);
  }
  void TearDown() override {
    resetModemState();
    fakeLine = nullptr;
  }
  FakeLine line;
};

StringList failureList(std::initializer_list<const char *> strings) { return StringList(strings); }

// In these cases result is 1 when the expect was found, 2 when a failure string ended the wait and
// 0 when the time ran out.
struct MatchCase {
  const char *name;
  std::string input;
  const char *expect;
  StringList failures;
  int result;
  const char *logged;  // a message the wait must log, or nullptr
};

// A match is decided at the first character that completes one. In "xxBUSY" the Y completes both
// "BUSY" and "SY", and the expect has priority. When two failure strings end together, the later
// one in the list is reported. The parity case has the top bit set on every byte: 0xEC without it
// is 0x6C, an "l".
TEST_F(ScriptTest, MatcherFindsTheExpectOrAFailureString) {
  const std::string noise(5000, 'x');
  // The longest string the matcher accepts; one more character is fatal, as the next test shows.
  const std::string q64(64, 'q');
  const MatchCase cases[] = {
      {"plain", "ATZ\r\r\nOK\r\n", "OK", {}, 1, "got that"},
      {"after much noise", noise + "login:", "ogin:", {}, 1, nullptr},
      {"parity bits", "\xEC\xEF\xE7\xE9\xEE\xBA", "login:", {}, 1, nullptr},
      {"failure string", "\r\nNO CARRIER\r\n", "CONNECT", failureList({"BUSY", "NO CARRIER"}), 2,
       "got \"NO CARRIER\" (failure)"},
      {"expect wins a tie", "xxBUSY", "BUSY", failureList({"SY"}), 1, nullptr},
      {"last failure string reported", "NO CARRIER", "CONNECT", failureList({"NO CARRIER", "CARRIER"}), 2,
       "got \"CARRIER\" (failure)"},
      {"not before enough characters", "K", "OK", {}, 0, nullptr},
      {"nothing", "", "ogin:", {}, 0, "got ??? \"\""},
      {"empty expect needs nothing", "", "", {}, 1, nullptr},
      {"64 characters", q64, q64.c_str(), {}, 1, nullptr},
  };
  for (const MatchCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Input and read position are set together, so each case reads its text from the beginning
    // whatever the previous one left unread.
    line.input = c.input;
    line.position = 0;
    LogCapture log(2);
    const std::string expect = c.expect;
    EXPECT_EQ(testline::modem().chat.waitstr(expect.c_str(), 5, c.failures.empty() ? nullptr : &c.failures),
              c.result);
    if (c.logged != nullptr) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
  }
}

// Both are mistakes in the configuration, so the program stops with 69 instead of waiting for
// something that cannot be matched sensibly.
TEST_F(ScriptTest, StringsTooLongOrEmptyFailureStringsAreFatal) {
  const std::string tooLong(65, 'q');
  EXPECT_EXIT(testline::modem().chat.waitstr(tooLong.c_str(), 1, nullptr), ::testing::ExitedWithCode(69),
              "StrMatch: String to match '" + tooLong + "' is too long.");
  const StringList failures = {"BUSY", ""};
  EXPECT_EXIT(testline::modem().chat.waitstr("OK", 1, &failures), ::testing::ExitedWithCode(69),
              "Empty NOCONNECT string is invalid!");
  // StrMatch returns 64 minus the length: 0 for the longest string, and 59 for the five characters
  // of "ogin:".
  EXPECT_EQ(StrMatch(std::string(64, 'a').c_str()), 0);
  EXPECT_EQ(StrMatch("ogin:"), 59);
}

// Controls and blanks at either end of the received text are dropped, and a control in the middle
// becomes "?", which turns the first input into "hello?world". In the wanted string a control is
// shown in caret form, 0x04 as "^D". The copy kept for the report has a limit: 4095 letters fill
// it, it starts again, and just "tail" is left.
TEST_F(ScriptTest, TimeoutReportShowsWhatArrivedWithControlsVisible) {
  struct ReportCase {
    const char *name;
    std::string input;
    const char *expect;
    int level;
    const char *wanted;  // nullptr: no separate "wanted" line
    const char *got;
  };
  const ReportCase cases[] = {
      {"controls", "\r\n\x01hello\x02world\a  \r\n", "ogin:", 1, "wanted \"ogin:\"",
       "got ??? \"hello?world\""},
      {"control expect", "\x1b[0m", "\x04", 1, "wanted \"^D\"", "got ??? \"[0m\""},
      {"debug 2 has it already", "abc", "ogin:", 2, nullptr, "got ??? \"abc\""},
      {"copy restarts when full", std::string(4095, 'a') + "tail", "ogin:", 1, "wanted \"ogin:\"",
       "got ??? \"tail\""},
  };
  for (const ReportCase &c : cases) {
    SCOPED_TRACE(c.name);
    line.input = c.input;
    line.position = 0;
    LogCapture log(c.level);
    EXPECT_EQ(testline::modem().chat.waitstr(c.expect, 3, nullptr), 0);
    const std::string text = log.text();
    EXPECT_NE(text.find(c.got), std::string::npos) << text;
    if (c.wanted != nullptr) {
      // The newline directly after the string tells this report line from the "wanted ... in 3
      // seconds" message, which goes on after the closing quote.
      EXPECT_NE(text.find(std::string(c.wanted) + "\n"), std::string::npos) << text;
    } else {
      EXPECT_EQ(countOf(text, "wanted"), 1u) << text;  // only "wanted ... in 3 seconds"
    }
  }
}

// A stop and a suspension give the same result as a timeout, 0, but without the report, as the
// remote is not to blame. Both flags are cleared in each round, so the second is tested alone.
TEST_F(ScriptTest, StopOrSuspensionEndsAWaitSilently) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    LogCapture log(1);
    if (which == 0)
      terminateProcessing = true;
    else
      suspendRequested = 1;
    line.input = "no prompt here";
    line.position = 0;
    EXPECT_EQ(testline::modem().chat.waitstr("ogin:", 3, nullptr), 0);
    EXPECT_EQ(log.text().find("got ???"), std::string::npos);
    terminateProcessing = false;
    suspendRequested = 0;
  }
}

// The order and the grouping of the writes both count: text joined in one element must have gone
// out in a single write.
struct EscapeCase {
  const char *text;
  std::vector<std::string> writes;  // one entry per write, speed change or break
};

// A carriage return is added at the end unless \c appears anywhere in the string. Octal escapes
// stop at the first other digit, so \18 is 0x01 and then "8"; \7777 is 4095, of which the low
// eight bits, 0xFF, are sent. Pending text goes out before a speed change, or it would be sent at
// the wrong speed. BREAK takes the lengths 7 and 10, while 0, 15 and -5 fall back to 3.
TEST_F(ScriptTest, SendStringEscapes) {
  const EscapeCase cases[] = {
      {"ATZ", {"ATZ\r"}},
      {"ATZ\\c", {"ATZ"}},
      {"AT\\cZ", {"ATZ"}},
      {"AT\\CZ", {"ATZ"}},
      {"\\r\\R\\m\\M", {"\r\r\r\r\r"}},
      {"\\n\\N\\b\\B\\t\\T\\s\\S", {"\n\n\b\b\t\t  \r"}},
      {"\\101\\102", {"AB\r"}},
      {"\\0x", {std::string("\0x\r", 3)}},
      {"\\7777", {"\xFF\r"}},
      {"\\18",
       {"\x01"
        "8\r"}},
      {"a\\\\b", {"a\\b\r"}},
      {"\\q\\\"", {"q\"\r"}},
      {"abc\\", {"abc\r"}},
      {"\"\"", {"\r"}},
      {"EOT", {"\x04\r\x04\r"}},
      {"X\\z9600Y", {"X", "<speed 9600>", "Y\r"}},
      {"\\Z300", {"<speed 300>", "\r"}},
      {"BREAK", {"<break 3>"}},
      {"BREAK7", {"<break 7>"}},
      {"BREAK10", {"<break 10>"}},
      {"BREAK15", {"<break 3>"}},
      {"BREAK0", {"<break 3>"}},
      {"BREAK-5", {"<break 3>"}},
  };
  for (const EscapeCase &c : cases) {
    SCOPED_TRACE(c.text);
    line.writes.clear();
    EXPECT_TRUE(testline::modem().chat.sendstr(c.text, 1, nullptr));
    EXPECT_EQ(line.writes, c.writes);
  }
}

// Were the text before a pause still held back, the pause would come before all of it and separate
// nothing. The split into two writes shows that it was flushed first.
TEST_F(ScriptTest, DelaysSendWhatIsPendingFirst) {
  const EscapeCase cases[] = {
      {"AT\\pZ", {"AT", "Z\r"}},
      {"AT\\PZ", {"AT", "Z\r"}},
      {"AT\\dZ\\c", {"AT", "Z"}},
  };
  for (const EscapeCase &c : cases) {
    SCOPED_TRACE(c.text);
    line.writes.clear();
    EXPECT_TRUE(testline::modem().chat.sendstr(c.text, 1, nullptr));
    EXPECT_EQ(line.writes, c.writes);
  }
}

TEST_F(ScriptTest, OutputIsCoalescedUnlessDelayedOrEchoChecked) {
  const std::string hundred(100, 'h');
  EXPECT_TRUE(testline::modem().chat.sendstr(hundred, 1, nullptr));
  // The 100 letters and the carriage return make 101 bytes, sent as 64 and 37.
  ASSERT_EQ(line.writes.size(), 2u);
  EXPECT_EQ(line.writes[0], std::string(64, 'h'));
  EXPECT_EQ(line.writes[1], std::string(36, 'h') + "\r");

  line.writes.clear();
  // A delay between characters needs one write per character, and the closing carriage return
  // counts as one.
  testline::settings().charDelay = 1;
  EXPECT_TRUE(testline::modem().chat.sendstr("abc", 1, nullptr));
  EXPECT_EQ(line.writes, (std::vector<std::string>{"a", "b", "c", "\r"}));
}

TEST_F(ScriptTest, EchoCheckingWaitsForEachCharacter) {
  LogCapture log(2);
  line.echo = true;
  // After \E each character is sent alone and its echo awaited before the next, the carriage
  // return included.
  EXPECT_TRUE(testline::modem().chat.sendstr("ab\\Ecd", 2, nullptr));
  // What was pending goes out before echo checking starts.
  EXPECT_EQ(line.writes, (std::vector<std::string>{"ab", "c", "d", "\r"}));
  EXPECT_NE(log.text().find("echoCheck: enabled"), std::string::npos);

  // Echo checking stays on for the next string, until \e or testline::modem().chat.echoCheck(0).
  line.writes.clear();
  EXPECT_TRUE(testline::modem().chat.sendstr("xy\\ez", 2, nullptr));
  // With \e the checking ends in the middle of the string, so the z and the carriage return can
  // share one write again.
  EXPECT_EQ(line.writes, (std::vector<std::string>{"x", "y", "z\r"}));
  EXPECT_NE(log.text().find("echoCheck: disabled"), std::string::npos);
}

// The first character without an echo ends the string: the T, the Z and the carriage return are
// not sent.
TEST_F(ScriptTest, MissingEchoFailsTheString) {
  LogCapture log(1);
  line.echo = false;
  EXPECT_FALSE(testline::modem().chat.sendstr("\\EATZ", 1, nullptr));
  EXPECT_EQ(line.writes, (std::vector<std::string>{"A"}));
  const std::string text = log.text();
  EXPECT_NE(text.find("sendstr: Did not receive echo of string \"\\EATZ\""), std::string::npos) << text;
  EXPECT_NE(text.find("wanted \"A\""), std::string::npos) << text;
}

// The last argument marks the string as secret. Level 10 lets the detailed messages through as
// well, so the masking is tested on the echo waits and their reports and not just on the "sending"
// line.
TEST_F(ScriptTest, SecretSendStringsAreNeverLogged) {
  LogCapture log(10);
  // The remote echoes the first characters, then nothing: the report of
  // the echo wait would otherwise show the password.
  line.echo = true;
  // Leaves echo checking switched on, which the second string relies on, since it has no \E of its
  // own.
  EXPECT_TRUE(testline::modem().chat.sendstr("\\Epa", 1, nullptr, true));
  line.echo = false;
  line.feed("pa");  // a stale echo the matcher will report
  EXPECT_FALSE(testline::modem().chat.sendstr("pa55word", 1, nullptr, true));
  const std::string text = log.text();
  EXPECT_EQ(text.find("pa55word"), std::string::npos) << text;
  // The echo wait looks for one character at a time, so its messages could give the password away
  // letter by letter.
  EXPECT_EQ(text.find("\"p\""), std::string::npos) << text;
  EXPECT_NE(text.find("sending \"********\""), std::string::npos);
  EXPECT_NE(text.find("sendstr: Did not receive echo of string \"********\""), std::string::npos);
  EXPECT_NE(text.find("got ??? \"********\""), std::string::npos) << text;
}

// Each pair in reactions names what has to be written and the input that then arrives; carrier is
// what the line reports during the case.
struct AlternateCase {
  const char *field;
  std::string input;    // there at the start
  std::string onBreak;  // arrives after a break
  std::vector<std::pair<std::string, std::string>> reactions;
  bool carrier;
  bool result;
  std::vector<std::string> writes;
};

// A field reads expect-send-expect and so on, and the next send is used only after the expect
// before it has timed out. An empty send, as in "ogin:--ogin:", is a bare carriage return; "\r" as
// a send gives two, the escape and the closing one. A failure string or a missing carrier ends the
// field with nothing sent.
TEST_F(ScriptTest, ExpectFieldsWithAlternates) {
  const AlternateCase cases[] = {
      {"ogin:", "login:", "", {}, true, true, {}},
      {"ogin:", "", "", {}, true, false, {}},
      {"ogin:-BREAK-ogin:", "", "login:", {}, true, true, {"<break 3>"}},
      {"ogin:--ogin:", "", "", {{"\r", "login:"}}, true, true, {"\r"}},
      {"ogin:-\\r-ogin:-BREAK2-ogin:", "", "login:", {}, true, true, {"\r\r", "<break 2>"}},
      {"ogin:-BREAK-ogin:", "", "", {}, true, false, {"<break 3>"}},
      // An alternate with no expect after it: nothing more to wait for.
      {"ogin:-BREAK", "", "", {}, true, true, {"<break 3>"}},
      // A failure string ends the field without the alternate.
      {"ogin:-BREAK-ogin:", "NO CARRIER", "", {}, true, false, {}},
      {"ogin:-BREAK-ogin:", "", "", {}, false, false, {}},
      {"", "", "", {}, true, true, {}},
  };
  const StringList failures = {"NO CARRIER"};
  testline::setCarrierDetect(true);
  for (const AlternateCase &c : cases) {
    SCOPED_TRACE(c.field);
    line.input = c.input;
    line.position = 0;
    line.onBreak = c.onBreak;
    line.reactions = c.reactions;
    // Both records of the output are emptied, so that a case is judged by its own writes alone.
    line.written.clear();
    line.writes.clear();
    line.carrier = c.carrier;
    LogCapture log(1);
    EXPECT_EQ(testline::modem().chat.sendalt(c.field, 1, &failures), c.result);
    EXPECT_EQ(line.writes, c.writes);
    if (!c.carrier) {
      EXPECT_NE(log.text().find("sendalt: Serial port reports modem not ready"), std::string::npos);
    }
    if (!c.writes.empty()) {
      EXPECT_NE(log.text().find("sending alternate"), std::string::npos);
    }
  }
}

// With no input the expect fails at once, and the same field would normally go on to send a break.
// The stop request has to prevent that.
TEST_F(ScriptTest, StopRequestEndsAnExpectFieldWithoutItsAlternate) {
  terminateProcessing = true;
  EXPECT_FALSE(testline::modem().chat.sendalt("ogin:-BREAK-ogin:", 1, nullptr));
  EXPECT_TRUE(line.writes.empty());
  terminateProcessing = false;
}

// A list begins with an expect. The empty first one needs no input, so ATZ is sent at once, and
// its reaction provides the OK for which the next element waits.
TEST_F(ScriptTest, ChatListsAlternateExpectAndSend) {
  LogCapture log(2);
  line.reactions = {{"ATZ\r", "ATZ\r\r\nOK\r\n"}, {"ATDT123\r", "\r\nCONNECT 2400\r\n"}};
  const StringList list = {"", "ATZ", "OK", "ATDT123", "CONNECT"};
  EXPECT_TRUE(testline::modem().chat.chatlist(list, 3, 40, nullptr));
  EXPECT_EQ(line.written, "ATZ\rATDT123\r");
  const std::string text = log.text();
  // Every expect waits the timeout, the last one the last timeout.
  EXPECT_NE(text.find("wanted \"OK\" in 3 seconds"), std::string::npos) << text;
  EXPECT_NE(text.find("wanted \"CONNECT\" in 40 seconds"), std::string::npos) << text;

  // The first failing element ends the list.
  line.written.clear();
  line.reactions = {{"ATZ\r", "\r\nERROR\r\n"}};
  // The line answers ERROR where OK is expected, so the wait ends as a failure and the dial string
  // after it must not be sent.
  const StringList failures = {"ERROR"};
  EXPECT_FALSE(testline::modem().chat.chatlist(list, 3, 40, &failures));
  EXPECT_EQ(line.written, "ATZ\r");

  // With no element there is nothing that could fail, so an empty list succeeds.
  EXPECT_TRUE(testline::modem().chat.chatlist(StringList{}, 3, 40, nullptr));
}

}  // namespace
