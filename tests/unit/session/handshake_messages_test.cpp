// The message reader and writer of the handshake and the login dialogue, on
// a socketpair whose far end is written before the read.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "session/handshake.h"
#include "log/log.h"
#include "support/session_support.h"
#include "support/testline.h"

using namespace session_test;

namespace {

// Checks rmsg and putMessage byte for byte. A case puts the test line on one end of a socketpair,
// queues input at the other end and then calls the code in this same process, comparing the
// result, the text, the bytes sent back or the log. Input has to be queued before the read, since
// no second process could supply it while rmsg waits.
class MessageTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(makeSocketPair(ours, theirs));
    useLine(ours, false);
  }
  void TearDown() override {
    close(ours);
    close(theirs);
    SessionTest::TearDown();
  }
  // What our side wrote (echo, bells, erasures) since the last call.
  std::string written() {
    std::string out;
    char chunk[256];
    ssize_t n;
    // MSG_DONTWAIT ends the loop once the socket is empty instead of blocking. The code under test
    // has already returned, so nothing more is on its way.
    while ((n = recv(theirs, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
      out.append(chunk, static_cast<size_t>(n));
    return out;
  }
  int ours = -1;
  int theirs = -1;
};

TEST_F(MessageTest, ReadsInEveryMode) {
  // Explicit string lengths keep the embedded NULs. The high bit is dropped from the text, so 0x90
  // counts as the start byte 0x10 and 0xf5 as 'u', yet the echo returns 0xf5 unchanged. Of 100
  // characters with length 80, 79 are kept and one place goes to the final NUL. A backspace with
  // nothing to erase rings the bell.
  const struct {
    const char *name;
    int mode;
    std::string input;
    size_t length;
    int result;
    std::string text;
    std::string echoed;
  } cases[] = {
      {"startup", RMSG_STARTUP, std::string("noise\0\x10Shere=sysa\0", 19), 80, 10, "Shere=sysa", ""},
      {"startup with parity", RMSG_STARTUP, std::string("\x90ROK\0", 5), 80, 3, "ROK", ""},
      {"startup keeps controls", RMSG_STARTUP, std::string("\x10P\x01g\0", 5), 80, 3, "P\x01g", ""},
      {"startup ends at CR", RMSG_STARTUP, "\x10ROK\rrest", 80, 3, "ROK", ""},
      {"startup cut at the buffer", RMSG_STARTUP, "\x10" + std::string(100, 'x'), 80, 79,
       std::string(79, 'x'), ""},
      {"echo", RMSG_ECHO, "user\r", 50, 4, "user", "user\r"},
      {"echo edits", RMSG_ECHO,
       "usx\x7f"
       "er\n",
       50, 4, "user", "usx\b \ber\n"},
      {"echo rings for controls", RMSG_ECHO, "\b\x01u\r", 50, 1, "u", "\a\au\r"},
      {"high bits cleared", RMSG_ECHO, "\xf5s\r", 50, 2, "us", "\xf5s\r"},
      {"password", RMSG_PASSWORD, "pw\bW\r", 50, 2, "pW", ""},
      {"password bell", RMSG_PASSWORD, "\x01pw\r", 50, 2, "pw", "\a"},
      {"raw", RMSG_RAW, "S a b\x01\n", 50, 6, "S a b\x01", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    useLine(ours, false);
    FarEnd(theirs).send(c.input);
    char buffer[128];
    EXPECT_EQ(rmsg(testline::line(), buffer, c.mode, 2, c.length), c.result);
    EXPECT_EQ(std::string(buffer), c.text);
    EXPECT_EQ(written(), c.echoed);
  }
}

TEST_F(MessageTest, TimeoutsAndLogging) {
  char buffer[80];
  {
    LogCapture log(2);
    FarEnd(theirs).send("no sync here");
    EXPECT_EQ(rmsg(testline::line(), buffer, RMSG_STARTUP, 1, sizeof buffer), -1);
    EXPECT_TRUE(log.has("rmsg: Timeout waiting for sync")) << log.text();
  }
  {
    LogCapture log(1);
    FarEnd(theirs).send("\x10partial");
    EXPECT_EQ(rmsg(testline::line(), buffer, RMSG_STARTUP, 1, sizeof buffer), -1);
    EXPECT_TRUE(log.has("rmsg: Timeout reading message")) << log.text();
  }
  LogCapture log(4);
  // One write carries three messages, so each rmsg call must stop at its own terminator; reading
  // further would leave the next call without its text.
  FarEnd(theirs).send(std::string("\x10Shere=x\0name\rsecret\r", 22));
  rmsg(testline::line(), buffer, RMSG_STARTUP, 1, sizeof buffer);
  rmsg(testline::line(), buffer, RMSG_ECHO, 1, sizeof buffer);
  rmsg(testline::line(), buffer, RMSG_PASSWORD, 1, sizeof buffer);
  EXPECT_TRUE(log.has("<== ^pShere=x")) << log.text();
  // Nothing typed at a prompt is shown: a password may be typed at the
  // wrong one.
  EXPECT_FALSE(log.has("name")) << log.text();
  // Eight stars stand for the six letters of the password, so the log does not give away its
  // length.
  EXPECT_TRUE(log.has("<== ********\n")) << log.text();
  EXPECT_FALSE(log.has("secret")) << log.text();
}

// Waiting for a startup message, a login prompt followed by silence is the
// other side asking for a login; text that goes on after "login:" is not.
TEST_F(MessageTest, LoginPromptInsteadOfAStartupMessage) {
  // Parity bits are ignored here too: 0xec is 'l' and 0xa0 a space once the high bit is gone. In
  // the two cases that go on to a Shere message, the text follows without a pause, so the prompt
  // must not end the wait.
  const struct {
    const char *name;
    std::string input;
    int result;
    std::string text;
  } cases[] = {
      {"prompt after a refusal", "\r\nLogin incorrect\r\nlogin: ", RMSG_LOGIN_PROMPT, ""},
      {"capital prompt", "Login:", RMSG_LOGIN_PROMPT, ""},
      {"prompt with parity", "\xecogin:\xa0", RMSG_LOGIN_PROMPT, ""},
      {"last login line", std::string("Last login: Mon Dec 14\r\n\x10Shere=x\0", 33), 7, "Shere=x"},
      {"prompt, then the message", std::string("login: \x10Shere=y\0", 16), 7, "Shere=y"},
      {"no prompt", "logging in", -1, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    useLine(ours, false);
    FarEnd(theirs).send(c.input);
    char buffer[80];
    EXPECT_EQ(rmsg(testline::line(), buffer, RMSG_STARTUP, 3, sizeof buffer), c.result);
    // The buffer starts uninitialised, so rmsg must leave an empty string in it on a timeout and
    // on a login prompt as well.
    EXPECT_EQ(std::string(buffer), c.text);
  }
}

TEST_F(MessageTest, WritesFramedAndPlain) {
  LogCapture log(4);
  putMessage(testline::line(), "ROK", true);
  putMessage(testline::line(), "\r\nlogin: ", false);
  // A framed message is NUL, 0x10, the text and NUL; a plain one is the text alone. That makes 6
  // bytes for ROK and 9 for the prompt, 15 together.
  EXPECT_EQ(written(), std::string("\0\x10ROK\0\r\nlogin: ", 15));
  EXPECT_TRUE(log.has("==> ^pROK")) << log.text();
  EXPECT_TRUE(log.has("==> ^M^Jlogin: ")) << log.text();
}

}  // namespace
