// The startup handshake: each side against a scripted far end, then both
// sides against each other over a socketpair, a pty with the serial driver
// and TCP, going on to talk through the protocol they agreed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "support/testline.h"
#include "session/system_selection.h"
#include "session/session.h"
#include "lines/line.h"
#include "config/config_file.h"
#include "protocols/protocol.h"
#include "session/session_stats.h"
#include "session/handshake.h"
#include "session/features.h"
#include "tables/hosts.h"
#include "tables/system_locks.h"
#include "log/log.h"
#include "modem/modem_file.h"
#include "support/protocol_harness.h"
#include "tables/permissions.h"
#include "support/session_support.h"
#include "config/string_pool.h"
#include "support/string_util.h"
#include "lines/tcp_line.h"
#include "tables/users.h"

using namespace session_test;

namespace {

// Runs the two halves of a start-up handshake, Startup for the caller and startup for the
// answerer, and checks what each sends, returns and logs. In the scripted tests a child process
// plays one half on one end of a socket pair while the test speaks for the far end. The child's
// session is its own copy, so results come back as an exit code, the letter of the final state,
// and as "test: ..." lines in its log. The last tests put both halves on one line and carry a
// message each way through the agreed protocol.
class HandshakeTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    harness::setPacketDefaults();
    write("systems",
          "sysa Any modem 38400 555 fg\n"
          "sysb Any modem 38400 555 g\n"
          "sevenchars8 Any modem 38400 555 g\n"
          "altname Any modem 38400 555 g\n");
    write("passwd", "nuucp:pw:10:10:Remote UUCP:" + path("pub") +
                        ":uucp\n"
                        "vuucp:pw:11:10:Validated:" +
                        path("pub") +
                        ":uucp\n"
                        "cbuucp:pw:12:10:Called back:" +
                        path("pub") +
                        ":uucp\n"
                        "peer:pw:13:10:Peer:" +
                        path("pub") + ":uucp\n");
    // The account decides how the answering side behaves. nuucp greets callers as altname, vuucp
    // is the login sysb is validated against, cbuucp is told to expect a call back, and peer
    // greets as sysa so that one process can play sysa for the other. The last line gives altname,
    // the name our caller uses, an entry of its own.
    write("permissn",
          "LOGNAME=nuucp MACHINE=sysa:sevenchars8 MYNAME=altname\n"
          "LOGNAME=vuucp VALIDATE=sysb MACHINE=sysb\n"
          "LOGNAME=cbuucp CALLBACK=yes\n"
          "LOGNAME=peer MYNAME=sysa\n"
          "MACHINE=altname\n");
    ASSERT_TRUE(makeSocketPair(ours, theirs));
  }
  void TearDown() override {
    // Both ends stay open in this process until here. A far end whose part is over therefore looks
    // silent to the child, not hung up.
    close(ours);
    close(theirs);
    SessionTest::TearDown();
  }

  // The calling side's state as the master leaves it before state K.
  void callingSide(const char *system, const char *protocols) {
    // The host is looked up in the tables, so loadTables must have run before. GetSecurity then
    // works from that host, which is why the order matters.
    session.host = CHECK_REAL(system);
    session.security = GetSecurity(session.host);
    session.remoteName = system;
    session.protocols = protocols;
    // Clears the counters and times of an earlier call, so that what a test reads afterwards comes
    // from this call.
    session.stats = HostStats{};
  }

  // Runs body in a child on our end of the line (modem or network) and the
  // far end's part here; returns the child's exit code.
  int run(bool network, const std::function<int()> &body, const std::function<void(FarEnd &)> &farEnd) {
    // The tables are loaded before the child starts, so that the child inherits them; its body
    // looks up hosts and accounts at once.
    loadTables();
    const int lineFd = ours;
    const pid_t child = startChild(
        [&, lineFd] {
          useLine(lineFd, network);
          return body();
        },
        path("child.log"));
    FarEnd far(theirs);
    // A failed ASSERT inside farEnd leaves only that function. The child is still waited for and
    // its log still read, so the failure can be shown with the log.
    farEnd(far);
    // Holds what had arrived by the time farEnd returned. A script that wants the child's last
    // message in here must wait for it before it returns.
    seen = far.transcript();
    const int rc = waitChild(child, 60);
    log = readFile(path("child.log"));
    return rc;
  }
  bool logged(const std::string &text) const { return log.find(text) != std::string::npos; }
  // The calling side's start-up against a far end that answers "rok" and
  // takes protocol g; `report` logs what the start-up agreed. Its state.
  int callAnswered(const std::string &rok, const std::function<void()> &report) {
    // The far end greets, reads the caller's S message, then sends the R and P messages back to
    // back, since the caller says nothing between them. The last read takes the caller's U message
    // off the line, so that a next case on the same socket pair does not find it.
    return run(
        false,
        [&] {
          callingSide("sysa", "g");
          const char result = letterOf(Startup(session, 'z'));
          // Called in the child after Startup, because what was agreed is in the child's session;
          // the report has to go through the log to reach the test.
          report();
          return result;
        },
        [&](FarEnd &far) {
          std::string text;
          far.sendFramed("Shere=sysa");
          ASSERT_TRUE(far.readFramed(text));
          far.sendFramed(rok);
          far.sendFramed("Pg");
          ASSERT_TRUE(far.readFramed(text));
        });
  }

  // The child's end of the socket pair; theirs is the end the test itself speaks on.
  int ours = -1;
  int theirs = -1;
  // What the far end received in the latest run, and below it the child's log of that run. Both
  // are replaced by each call of run.
  std::string seen;
  std::string log;
};

// ---- calling side against a scripted answering side ----

struct CallingCase {
  const char *name;
  const char *system;     // the system called
  const char *protocols;  // its SYSTEMS protocols field
  char grade;
  std::vector<const char *> replies;  // framed messages sent by the far end, in turn
  // Letter of the state Startup returns: 'L' when a protocol was agreed, 'N' when the call failed.
  char result;
  const char *sent;     // expected among the framed messages received, or nullptr
  const char *message;  // expected in the log, or nullptr
  // Status left in the host's record, which tells a wrong host from other failures although both
  // return 'N'.
  HostStatusCode status;
};

TEST_F(HandshakeTest, CallingSideRepliesAndFailures) {
  // The caller's own order decides: "fg" against "PgGfv" gives f, against "PgGv" gives g. Letters
  // are compared with their case, so "fg" and "PGv" have nothing in common and the caller answers
  // "UN". A greeting may cut the name to seven characters: "sevench" passes for sevenchars8,
  // "sevenc" does not. A greeting without a name is accepted.
  const CallingCase cases[] = {
      {"agreed",
       "sysa",
       "fg",
       'z',
       {"Shere=sysa", "ROK", "PgGfv"},
       'L',
       "Uf",
       "altname connected to sysa: 38400 bps, f protocol, z grade",
       HostStatusCode::inConversation},
      {"second preference",
       "sysa",
       "fg",
       'z',
       {"Shere=sysa", "ROK", "PgGv"},
       'L',
       "Ug",
       nullptr,
       HostStatusCode::inConversation},
      {"no common protocol",
       "sysa",
       "fg",
       'z',
       {"Shere=sysa", "ROK", "PGv"},
       'N',
       "UN",
       "Startup: No common protocol",
       HostStatusCode::startupFailed},
      {"Shere without a name",
       "sysa",
       "g",
       'z',
       {"Shere", "ROK", "Pg"},
       'L',
       "Ug",
       nullptr,
       HostStatusCode::inConversation},
      {"first seven characters",
       "sevenchars8",
       "g",
       'z',
       {"Shere=sevench", "ROK", "Pg"},
       'L',
       "Ug",
       nullptr,
       HostStatusCode::inConversation},
      {"six characters",
       "sevenchars8",
       "g",
       'z',
       {"Shere=sevenc"},
       'N',
       nullptr,
       "Startup: Wrong host sevenc, expected sevenchars8",
       HostStatusCode::wrongHost},
      {"another system",
       "sysa",
       "g",
       'z',
       {"Shere=sysb"},
       'N',
       nullptr,
       "Startup: Wrong host sysb, expected sysa",
       HostStatusCode::wrongHost},
      {"not Shere",
       "sysa",
       "g",
       'z',
       {"Hello"},
       'N',
       nullptr,
       "Startup: First message not Shere, was \"Hello\"",
       HostStatusCode::startupFailed},
      {"locked",
       "sysa",
       "g",
       'z',
       {"Shere=sysa", "RLCK"},
       'N',
       nullptr,
       "Unexpected second message: LCK",
       HostStatusCode::startupFailed},
      {"unknown",
       "sysa",
       "g",
       'z',
       {"Shere=sysa", "RYou are unknown to me"},
       'N',
       nullptr,
       "Unexpected second message: You are unknown to me",
       HostStatusCode::startupFailed},
      {"call back",
       "sysa",
       "g",
       'z',
       {"Shere=sysa", "RCB"},
       'N',
       nullptr,
       "Unexpected second message: CB",
       HostStatusCode::startupFailed},
      {"no offer",
       "sysa",
       "g",
       'z',
       {"Shere=sysa", "ROK", "Xgf"},
       'N',
       nullptr,
       "Unexpected third message: gf",
       HostStatusCode::startupFailed},
      {"grade announced",
       "sysa",
       "g",
       'C',
       {"Shere=sysa", "ROK", "Pg"},
       'L',
       "Ug",
       "altname connected to sysa: 38400 bps, g protocol, C grade",
       HostStatusCode::inConversation},
  };
  for (const CallingCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string system = c.system;
    const std::string protocols = c.protocols;
    const char grade = c.grade;
    const int rc = run(
        false,
        [&] {
          callingSide(system.c_str(), protocols.c_str());
          const char result = letterOf(Startup(session, grade));
          // The status and the letter are known only in the child, so they are logged for the
          // checks below. A dash stands for no protocol, as a NUL letter would put a zero byte
          // into the text.
          printmsg(0, "test: status %d protocol %c", static_cast<int>(session.host->stats.status),
                   session.protocol.letter() != '\0' ? session.protocol.letter() : '-');
          return result;
        },
        [&](FarEnd &far) {
          std::string text;
          far.sendFramed(c.replies[0]);
          // The caller speaks once between the greeting and the second reply, so only that gap has
          // a read. With a greeting alone the loop does not run, as the caller is expected to give
          // up at once.
          for (size_t i = 1; i < c.replies.size(); ++i) {
            if (i == 1) {
              ASSERT_TRUE(far.readFramed(text));  // the caller's S message
            }
            far.sendFramed(c.replies[i]);
          }
          if (c.sent != nullptr) {
            // A framed message is the byte 0x10, the text and a NUL. The NUL is added as a string
            // of one character because a plain literal would end before it. Without this wait the
            // transcript could be taken before the U message arrived.
            ASSERT_TRUE(far.waitFor(std::string("\x10") + c.sent + std::string(1, '\0')));
          }
        });
    EXPECT_EQ(rc, c.result) << log;
    if (c.sent != nullptr) {
      EXPECT_NE(seen.find(std::string("\x10") + c.sent + std::string(1, '\0')), std::string::npos) << seen;
    }
    if (c.message != nullptr) {
      EXPECT_TRUE(logged(c.message)) << log;
    }
    // The space after the number closes it, so that a status of 1 is not found in a logged 12.
    EXPECT_TRUE(logged("test: status " + std::to_string(static_cast<int>(c.status)) + " ")) << log;
    if (c.result == 'L') {
      // Skips the 0x10 and the U to reach the letter, f in "Uf", and expects the session to hold
      // the same letter that went over the line. Only successful cases get here, and they have
      // sent a U message.
      EXPECT_TRUE(logged(std::string("protocol ") + seen[seen.find("\x10U") + 2])) << log;
    }
  }
}

TEST_F(HandshakeTest, CallerNameAndOptions) {
  // The far end stops after reading the S message, so each run ends by timeout; a short one keeps
  // the test quick.
  testline::settings().startupTimeout = 1;
  const struct {
    char grade;
    bool sendDebug;
    // Grade z is the one left unsaid. Another grade is sent twice, as -pC and as -vgrade=C, and
    // -x1 appears only when the option to send the debug level is on.
    const char *message;
  } cases[] = {
      {'z', false, "Saltname @ -vdigest=crc64"},
      {'C', false, "Saltname -pC -vgrade=C @ -vdigest=crc64"},
      {'z', true, "Saltname -x1 @ -vdigest=crc64"},
      {'B', true, "Saltname -x1 -pB -vgrade=B @ -vdigest=crc64"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    node.options[F_SENDDEBUG] = c.sendDebug;
    std::string first;
    run(
        false,
        [&] {
          callingSide("sysa", "g");
          return letterOf(Startup(session, c.grade));
        },
        [&](FarEnd &far) {
          far.sendFramed("Shere=sysa");
          ASSERT_TRUE(far.readFramed(first));
        });
    // "@": the features this node speaks, "-R -N047" when it speaks them all.
    std::string want = c.message;
    // Each expected text must contain an "@": without one, find returns npos and replace throws.
    want.replace(want.find('@'), 1, featureOffer());
    EXPECT_EQ(first, want);
  }
  // The expected texts above are built with featureOffer itself, so its result is checked here on
  // its own. The digits come from OUR_FEATURES in octal after a fixed 0: 047 prints as 47 and
  // gives "-R -N047".
  EXPECT_EQ(
      featureOffer(), "-R -N0" + [] {
        char octal[8];
        snprintf(octal, sizeof octal, "%o", OUR_FEATURES);
        return std::string(octal);
      }());
}

// File digests are agreed only when the caller offers them and the
// answerer accepts them on its ROK; a peer that knows nothing of them
// answers a plain ROK (the caller then sends none), and an answerer never
// accepts what it was not offered.
TEST_F(HandshakeTest, FileDigestsAreAgreedOnlyWhenBothSidesSaySo) {
  testline::settings().startupTimeout = 1;
  const struct {
    const char *rok;
    // Agreement takes the exact word crc64. A plain ROK, one with feature bits or one naming md5
    // leaves digests off, yet the start-up still succeeds with 'L'.
    bool agreed;
  } calling[] = {{"ROK -vdigest=crc64", true}, {"ROK", false}, {"ROKN", false}, {"ROK -vdigest=md5", false}};
  for (const auto &c : calling) {
    SCOPED_TRACE(c.rok);
    const int rc = callAnswered(c.rok, [&] { printmsg(0, "test: digests %d", session.fileDigests ? 1 : 0); });
    EXPECT_EQ(rc, 'L') << log;
    EXPECT_TRUE(logged(std::string("test: digests ") + (c.agreed ? "1" : "0"))) << log;
  }
  const struct {
    const char *callerMessage;
    const char *rok;
    bool agreed;
  } answering[] = {
      {"Ssysa -vdigest=crc64", "ROK -vdigest=crc64", true},
      {"Ssysa -pC -vgrade=C -vdigest=crc64", "ROK -vdigest=crc64", true},
      {"Ssysa", "ROK", false},
      {"Ssysa -vdigest=md5", "ROK", false},
      {"Ssysa -vdigest=crc64x", "ROK", false},
  };
  for (const auto &c : answering) {
    SCOPED_TRACE(c.callerMessage);
    const int rc = run(
        false,
        [&] {
          // The answering side takes its permissions from the account the caller logged in with,
          // before it knows the caller's name; startup needs them already for the greeting.
          session.security = checkuser("nuucp")->security;
          char grade = 'z';
          const char result = letterOf(startup(session, grade));
          printmsg(0, "test: digests %d", session.fileDigests ? 1 : 0);
          return result;
        },
        [&](FarEnd &far) {
          std::string text;
          ASSERT_TRUE(far.readFramed(text));
          far.sendFramed(c.callerMessage);
          ASSERT_TRUE(far.readFramed(text));
          EXPECT_EQ(text, c.rok);
          // Takes the protocol offer off the line before choosing g, so that the next case starts
          // by reading its own greeting.
          ASSERT_TRUE(far.readFramed(text));
          far.sendFramed("Ug");
        });
    EXPECT_EQ(rc, 'M') << log;
    EXPECT_TRUE(logged(std::string("test: digests ") + (c.agreed ? "1" : "0"))) << log;
    // An offer of an unknown digest is ignored without complaint, unlike an unknown option.
    EXPECT_FALSE(logged("Invalid argument")) << log;
  }
}

// The conversation features: the caller offers "-R -N047"; the called
// side answers the bits both support after ROK ("ROKN047"), a caller that
// sent only "-R" (or nothing) gets a plain ROK and no features; neither
// word is an invalid argument.
TEST_F(HandshakeTest, FeatureBitsAreAgreedOnBothSides) {
  testline::settings().startupTimeout = 1;
  const struct {
    const char *rok;
    // The bits the reply stands for, before they are cut down to what this node speaks. "ROKN"
    // without digits means 01, digits that are not octal mean none, and 0777 is more than was
    // offered, so the caller must mask it: 0777 & 047 is 047.
    unsigned features;
  } calling[] = {
      {"ROKN047", 047},  {"ROKN047 -vdigest=crc64", 047},
      {"ROKN07", 07},    {"ROKN01", 01},
      {"ROKN0", 0},      {"ROKN", 01},
      {"ROKN0777", 047}, {"ROK", 0},
      {"ROKNxy", 0},     {"ROK -vdigest=crc64", 0},
  };
  for (const auto &c : calling) {
    SCOPED_TRACE(c.rok);
    const unsigned expected = c.features & OUR_FEATURES;
    const int rc = callAnswered(c.rok, [&] { printmsg(0, "test: features %o", session.features); });
    EXPECT_EQ(rc, 'L') << log;
    char want[32];
    // The newline ends the number, so that an expected 4 is not found in a logged 47.
    snprintf(want, sizeof want, "test: features %o\n", expected);
    EXPECT_TRUE(logged(want)) << log;
  }
  const struct {
    const char *callerMessage;
    const char *rok;
    unsigned features;
  } answering[] = {
      {"Ssysa -R -N047", "ROKN@", 047}, {"Ssysa -R -N047 -vdigest=crc64", "ROKN@ -vdigest=crc64", 047},
      {"Ssysa -N", "ROKN@", 011},       {"Ssysa -N017", "ROKN@", 017},
      {"Ssysa -N0", "ROKN@", 0},        {"Ssysa -N0777", "ROKN@", 0777},
      {"Ssysa -R", "ROK", 0},           {"Ssysa", "ROK", 0},
  };
  for (const auto &c : answering) {
    SCOPED_TRACE(c.callerMessage);
    // "@": the bits offered that this node speaks, in octal with a 0.
    const unsigned common = c.features & OUR_FEATURES;
    std::string rok = c.rok;
    if (rok.find('@') != std::string::npos) {
      char octal[16];
      // The # flag puts a 0 before the octal digits, 07 for seven, but prints zero as a single 0,
      // which gives the "ROKN0" expected for an offer of no bits.
      snprintf(octal, sizeof octal, "%#o", common);
      rok.replace(rok.find('@'), 1, octal);
    }
    const int rc = run(
        false,
        [&] {
          session.security = checkuser("nuucp")->security;
          char grade = 'z';
          const char result = letterOf(startup(session, grade));
          printmsg(0, "test: features %o", session.features);
          return result;
        },
        [&](FarEnd &far) {
          std::string text;
          ASSERT_TRUE(far.readFramed(text));
          far.sendFramed(c.callerMessage);
          ASSERT_TRUE(far.readFramed(text));
          EXPECT_EQ(text, rok);
          ASSERT_TRUE(far.readFramed(text));
          far.sendFramed("Ug");
        });
    EXPECT_EQ(rc, 'M') << log;
    char want[32];
    snprintf(want, sizeof want, "test: features %o\n", common);
    EXPECT_TRUE(logged(want)) << log;
    EXPECT_FALSE(logged("Invalid argument")) << log;
  }
}

TEST_F(HandshakeTest, CallingSideTimeouts) {
  // The far end's part ends at once, but its socket stays open, so the caller meets silence and
  // has to run into its own timeout: first with no greeting, then with a greeting but no reply to
  // its S message.
  testline::settings().startupTimeout = 1;
  EXPECT_EQ(run(
                false,
                [this] {
                  callingSide("sysa", "g");
                  return letterOf(Startup(session, 'z'));
                },
                [](FarEnd &) {}),
            'N');
  EXPECT_TRUE(logged("Startup: Timeout for first message")) << log;
  EXPECT_EQ(run(
                false,
                [this] {
                  callingSide("sysa", "g");
                  return letterOf(Startup(session, 'z'));
                },
                [](FarEnd &far) { far.sendFramed("Shere=sysa"); }),
            'N');
  EXPECT_TRUE(logged("Startup: Timeout for second message")) << log;
}

// A login the other side refused shows as its login prompt again: the
// caller says so at once (a long start-up timeout would otherwise run out).
TEST_F(HandshakeTest, CallingSideSeesTheLoginRefused) {
  // Longer than the limit of 60 that run gives the child, so a caller that merely waited for a
  // greeting could not return 'N' in time.
  testline::settings().startupTimeout = 300;
  EXPECT_EQ(run(
                false,
                [this] {
                  callingSide("sysa", "g");
                  return letterOf(Startup(session, 'z'));
                },
                [](FarEnd &far) { far.send("\r\nLogin incorrect\r\nlogin: "); }),
            'N');
  EXPECT_TRUE(logged("Startup: Login refused by sysa: it asked for a login again")) << log;
  EXPECT_FALSE(logged("Timeout for first message")) << log;
}

TEST_F(HandshakeTest, ClockEntryWithoutClockSetterFails) {
  EXPECT_EQ(run(
                false,
                [this] {
                  // Set in the child, so the choice of clock setter does not carry over into the
                  // test process or the other tests.
                  setClockSetter(nullptr);
                  callingSide("sysa", "*acts");
                  return letterOf(Startup(session, 'z'));
                },
                [](FarEnd &) {}),
            'P');
  EXPECT_TRUE(logged("Startup: No clock setter available for sysa")) << log;
}

// Stands in for a clock setter that succeeds; it does not touch the line.
bool clockSet(Modem &) { return true; }

TEST_F(HandshakeTest, ClockEntryRunsTheClockSetterInsteadOfTheHandshake) {
  EXPECT_EQ(run(
                false,
                [this] {
                  setClockSetter(clockSet);
                  callingSide("sysa", "*acts");
                  const char result = letterOf(Startup(session, 'z'));
                  // The host's record is changed in the child only, so status and connect time are
                  // tested there and folded into the exit code: 'O' if all holds, 'x' if not.
                  return result == 'O' && session.host->stats.status == HostStatusCode::calledThisRun &&
                                 session.host->stats.lastConnect > 0
                             ? 'O'
                             : 'x';
                },
                [](FarEnd &) {}),
            'O');
  EXPECT_TRUE(seen.empty()) << seen;
}

// ---- answering side against a scripted caller ----

struct AnsweringCase {
  const char *name;
  const char *login;  // the account the caller logged in with
  const char *callerMessage;
  const char *choice;  // the U message, or nullptr when none is expected
  // Letter of the state startup returns: 'M' when the caller was accepted and a protocol agreed,
  // 'N' otherwise.
  char result;
  const char *reply;    // the R message expected
  const char *message;  // expected in the log, or nullptr
  // Compared only after 'M', so the refused cases leave it 0.
  char grade;           // the conversation's grade after 'M'
};

TEST_F(HandshakeTest, AnsweringSideRepliesAndFailures) {
  // Unknown options and stray words are logged but do not end the call. A refusal of the system or
  // login comes in the R message and no protocols are offered. Once ROK is sent a call can still
  // fail on the choice: "U", "UN" and "Ut" on a modem line all end with the same log text, as none
  // names a protocol that was offered.
  const AnsweringCase cases[] = {
      {"accepted", "nuucp", "Ssysa", "Ug", 'M', "ROK",
       "altname called by sysa: 38400 bps, g protocol, z grade", 'z'},
      {"grade from -p", "nuucp", "Ssysa -pB", "Uf", 'M', "ROK", nullptr, 'B'},
      {"grade from -vgrade", "nuucp", "Ssysa -vgrade=C", "Ug", 'M', "ROK", nullptr, 'C'},
      {"invalid option", "nuucp", "Ssysa -y -Q", "Ug", 'M', "ROK", "Invalid argument \"-y\" from system sysa",
       'z'},
      {"word without dash", "nuucp", "Ssysa junk", "Ug", 'M', "ROK",
       "Invalid argument \"junk\" from system sysa", 'z'},
      {"unknown system", "nuucp", "Sstranger", nullptr, 'N', "RYou are unknown to me",
       "startup: Unknown host \"stranger\"", 0},
      {"login not for this system", "nuucp", "Ssysb", nullptr, 'N', "RLOGIN",
       "startup: Access rejected for host \"sysb\"", 0},
      {"validated login", "vuucp", "Ssysb", "Ug", 'M', "ROK", nullptr, 'z'},
      {"call back", "cbuucp", "Ssysa", nullptr, 'N', "RCB", nullptr, 0},
      {"U without a letter", "nuucp", "Ssysa", "U", 'N', "ROK",
       "startup: Host sysa does not support our protocols", 0},
      {"UN", "nuucp", "Ssysa", "UN", 'N', "ROK", "startup: Host sysa does not support our protocols", 0},
      {"network protocol on a modem line", "nuucp", "Ssysa", "Ut", 'N', "ROK",
       "startup: Host sysa does not support our protocols", 0},
      {"not a U message", "nuucp", "Ssysa", "Xg", 'N', "ROK", "Unexpected second message: Xg", 0},
  };
  for (const AnsweringCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string account = c.login;
    const int rc = run(
        false,
        [&] {
          session.security = checkuser(account.c_str())->security;
          // Both the default and the result: startup changes it when the caller sends a grade, and
          // z remains when it does not.
          char grade = 'z';
          const char result = letterOf(startup(session, grade));
          printmsg(0, "test: grade %c protocol %c remote %s", grade,
                   session.protocol.letter() != '\0' ? session.protocol.letter() : '-',
                   session.remoteName.c_str());
          return result;
        },
        [&](FarEnd &far) {
          std::string text;
          ASSERT_TRUE(far.readFramed(text));
          // The greeting goes out before the caller has named itself, so the name in it can depend
          // only on the account. nuucp has MYNAME=altname; the other accounts used here greet with
          // the node's own name.
          EXPECT_EQ(text, account == "nuucp" ? "Shere=altname" : "Shere=mynode");
          far.sendFramed(c.callerMessage);
          ASSERT_TRUE(far.readFramed(text));
          EXPECT_EQ(text, c.reply);
          // After a refusal the answering side sends no offer, so another read would only fail.
          if (c.choice == nullptr) return;
          ASSERT_TRUE(far.readFramed(text));
          EXPECT_EQ(text, "PgGfv");
          far.sendFramed(c.choice);
        });
    EXPECT_EQ(rc, c.result) << log;
    if (c.message != nullptr) {
      EXPECT_TRUE(logged(c.message)) << log;
    }
    if (c.result == 'M') {
      // The letter after the U must be the protocol installed. Each accepted case has a choice of
      // two characters, so index 1 is the letter.
      EXPECT_TRUE(logged(std::string("test: grade ") + c.grade + " protocol " + c.choice[1])) << log;
    }
  }
}

// The caller's self-declared name names lock files and reaches command
// lines: anything but a plain system name is refused.
TEST_F(HandshakeTest, CallerNamesThatCannotNameASystemAreRefused) {
  // Anonymous calls are open at any time, so an unknown but well-formed name would get ROK. The
  // refusals below are then due to the name itself.
  node.anonymousLogin = NEWSTR("Any");
  const std::string tooLong = "S" + std::string(65, 'a');
  // The leading S is the message type, so "S" alone is an empty name. "*anonymous" is the name the
  // session uses for anonymous callers, and a caller may not claim it. The literal with \x01 is
  // split because "\x01b" would be read as one hex escape.
  const char *names[] = {"S",
                         "S../etc",
                         "S-x",
                         "S.hidden",
                         "Sa/b",
                         "S*anonymous",
                         "Sa;b",
                         "Sa\x01"
                         "b",
                         tooLong.c_str()};
  for (const char *name : names) {
    SCOPED_TRACE(visibleText(name));
    const int rc = run(
        false,
        [this] {
          session.security = checkuser("nuucp")->security;
          char grade = 'z';
          return letterOf(startup(session, grade));
        },
        [&](FarEnd &far) {
          std::string text;
          ASSERT_TRUE(far.readFramed(text));
          far.sendFramed(name);
          ASSERT_TRUE(far.readFramed(text));
          EXPECT_EQ(text, "RYou are unknown to me");
        });
    EXPECT_EQ(rc, 'N');
    EXPECT_TRUE(logged("startup: Unknown host \"")) << log;
  }
  // Checks the rule directly: dots, dashes and underscores may stand inside a name, but a dot or
  // dash may not begin it; a leading digit is allowed. The longest name has 64 characters, one
  // more is refused.
  const struct {
    const char *name;
    bool valid;
  } names2[] = {{"a", true},   {"sys-1.b_c", true}, {"9lives", true}, {"", false},    {".a", false},
                {"-a", false}, {"a b", false},      {"a/b", false},   {"a\\b", false}};
  for (const auto &n : names2) EXPECT_EQ(validRemoteName(n.name), n.valid) << n.name;
  EXPECT_TRUE(validRemoteName(std::string(64, 'x')));
  EXPECT_FALSE(validRemoteName(std::string(65, 'x')));
}

TEST_F(HandshakeTest, AnonymousCallers) {
  for (const char *window : {"Never", "Any"}) {
    SCOPED_TRACE(window);
    node.anonymousLogin = NEWSTR(window);
    const bool open = strcmp(window, "Any") == 0;
    const int rc = run(
        false,
        [this] {
          session.security = checkuser("nuucp")->security;
          char grade = 'z';
          const char result = letterOf(startup(session, grade));
          // An admitted stranger runs under the shared name *anonymous, with the name it gave kept
          // in via. The dash covers a refused call that leaves no host.
          printmsg(0, "test: remote %s via %s", session.remoteName.c_str(),
                   session.host != nullptr ? session.host->via : "-");
          return result;
        },
        [&](FarEnd &far) {
          std::string text;
          ASSERT_TRUE(far.readFramed(text));
          far.sendFramed("Sstranger");
          ASSERT_TRUE(far.readFramed(text));
          EXPECT_EQ(text, open ? "ROK" : "RWrong time for anonymous system");
          if (!open) return;
          ASSERT_TRUE(far.readFramed(text));
          far.sendFramed("Ug");
        });
    EXPECT_EQ(rc, open ? 'M' : 'N') << log;
    if (open) {
      EXPECT_TRUE(logged("test: remote *anonymous via stranger")) << log;
      EXPECT_TRUE(logged("altname called by stranger: ")) << log;
    } else {
      EXPECT_TRUE(logged("Wrong time for anonymous system \"stranger\"")) << log;
    }
  }
}

TEST_F(HandshakeTest, CallerLockedByAnotherDaemonGetsRLCK) {
  // Locking between processes is wanted here, so the option is set and applied before either child
  // starts.
  node.options[F_MULTITASK] = 1;
  applyConfiguration();
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  // The lock must be held by another process than the one answering. The ready pipe says when it
  // is taken, the release pipe keeps the holder alive until the call has been refused.
  const pid_t holder = startChild([&] {
    close(ready[0]);
    // The holder must drop its own copy of the write end; otherwise its read below would not see
    // the end of the pipe when the test closes the other copy.
    close(release[1]);
    SystemLock held;
    const char ok = held.lock("sysa", 0x0400) ? 'y' : 'n';
    if (::write(ready[1], &ok, 1) != 1) return 1;
    char none;
    // Blocks with the lock held. The end of the pipe gives 0, the normal way out; only an error
    // makes the exit code 2.
    if (read(release[0], &none, 1) < 0) return 2;
    return 0;
  });
  // With the write end closed here, a holder that dies early makes the read return 0 and the test
  // fail, where it would otherwise block.
  close(ready[1]);
  close(release[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  const int rc = run(
      false,
      [this] {
        session.security = checkuser("nuucp")->security;
        char grade = 'z';
        return letterOf(startup(session, grade));
      },
      [](FarEnd &far) {
        std::string text;
        ASSERT_TRUE(far.readFramed(text));
        far.sendFramed("Ssysa");
        ASSERT_TRUE(far.readFramed(text));
        EXPECT_EQ(text, "RLCK");
      });
  // Closed only after the answering child has finished, as this lets the holder go and frees the
  // lock.
  close(release[1]);
  close(ready[0]);
  EXPECT_EQ(waitChild(holder), 0);
  EXPECT_EQ(rc, 'N');
}

TEST_F(HandshakeTest, RemoteDebugLevel) {
  const struct {
    bool honor;
    int level;
    const char *option;
    int expected;
  } cases[] = {{false, 1, "-x9", 1},
               {true, 1, "-x4", 4},
               // A remote gets no more than level 5, whatever it asks for.
               {true, 1, "-x9", 5},
               {true, 1, "-x99999999999999999999", 5},
               {true, 1, "-x", 1},
               {true, 5, "-x2", 5},
               {true, 7, "-x9", 7}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.option);
    node.options[F_HONORDEBUG] = c.honor;
    const int level = c.level;
    const int rc = run(
        false,
        [this, level] {
          debugLevel = level;
          session.security = checkuser("nuucp")->security;
          char grade = 'z';
          startup(session, grade);
          // The level itself is the exit code, so the handshake's own result is not looked at
          // here.
          return debugLevel;
        },
        [&](FarEnd &far) {
          std::string text;
          ASSERT_TRUE(far.readFramed(text));
          far.sendFramed(std::string("Ssysa ") + c.option);
          ASSERT_TRUE(far.readFramed(text));
          ASSERT_TRUE(far.readFramed(text));
          far.sendFramed("Ug");
        });
    EXPECT_EQ(rc, c.expected);
    // The log line is expected exactly when the level went up: from 1 to 5 it must be there, from
    // 7 to 7 it must not.
    EXPECT_EQ(logged("Debuglevel set to " + std::to_string(c.expected) + " by remote"), c.expected > c.level)
        << log;
    EXPECT_FALSE(logged("Debuglevel set to 9")) << log;
  }
}

TEST_F(HandshakeTest, AnsweringSideTimesOutSilently) {
  testline::settings().startupTimeout = 1;
  const int rc = run(
      false,
      [this] {
        session.security = checkuser("nuucp")->security;
        char grade = 'z';
        return letterOf(startup(session, grade));
      },
      [](FarEnd &far) {
        std::string text;
        ASSERT_TRUE(far.readFramed(text));
      });
  EXPECT_EQ(rc, 'N');
  // A caller that says nothing after the greeting ends the call with 'N' but leaves no "startup:"
  // error in the log.
  EXPECT_FALSE(logged("startup:")) << log;
}

TEST_F(HandshakeTest, DribblingPeersAreDroppedAtTheDeadline) {
  // A byte every half second never trips the per-character wait; the limit
  // of the whole handshake ends it, on either side.
  testline::settings().startupTimeout = 30;
  // The bytes come for 20 seconds at most, less than the timeout of 30, so only this limit on the
  // whole handshake can end the call within the loop.
  testline::settings().startupDeadline = 2;
  struct Case {
    const char *name;
    bool calling;
    std::string start;  // sent once first
    char dribble;       // then this, again and again
  };
  // The starts are given with a length because they begin with a NUL; taken as plain C strings
  // they would be empty.
  const Case cases[] = {
      {"answering, no message start", false, "", 'x'},
      {"answering, a message that never ends", false, std::string("\0\x10Ssys", 5), 'a'},
      {"calling, no message start", true, "", '\x01'},
      {"calling, a greeting that never ends", true, std::string("\0\x10Shere=", 8), 'z'},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const bool calling = c.calling;
    const int rc = run(
        false,
        [this, calling] {
          MachineState state;
          if (calling) {
            callingSide("sysa", "g");
            state = Startup(session, 'z');
          } else {
            session.security = checkuser("nuucp")->security;
            char grade = 'z';
            state = startup(session, grade);
          }
          // Tells the far end that the handshake has returned, so that it can stop dribbling
          // without waiting for the child to exit.
          putMessage(session.line(), "<done>", false);
          return letterOf(state);
        },
        [&](FarEnd &far) {
          std::string text;
          if (!calling) {
            // The answering side greets first, so its greeting is read before the dribble starts;
            // a calling side is itself waiting for one.
            ASSERT_TRUE(far.readFramed(text));
          }
          far.send(c.start);
          for (int i = 0; i < 40; ++i) {  // 20 seconds at most
            far.send(std::string(1, c.dribble));
            // Serves as the half-second pause between bytes as well as the check for the end.
            if (far.waitFor("<done>", 500)) return;
          }
          ADD_FAILURE() << "still reading after 40 bytes";
        });
    EXPECT_EQ(rc, 'N') << log;
  }
}

TEST_F(HandshakeTest, OfferDependsOnTheLine) {
  for (const bool network : {false, true}) {
    SCOPED_TRACE(network ? "network" : "modem");
    std::string offer;
    run(
        network,
        [this] {
          session.security = checkuser("nuucp")->security;
          char grade = 'z';
          return letterOf(startup(session, grade));
        },
        [&](FarEnd &far) {
          std::string text;
          ASSERT_TRUE(far.readFramed(text));
          far.sendFramed("Ssysa");
          ASSERT_TRUE(far.readFramed(text));
          ASSERT_TRUE(far.readFramed(offer));
          // t is chosen on both lines on purpose: it was offered on the network only, so the link
          // message with t must appear there and not on the modem line.
          far.sendFramed("Ut");
        });
    EXPECT_EQ(offer, network ? "PgGfvet" : "PgGfv");
    EXPECT_EQ(logged("network link, t protocol"), network) << log;
  }
}

TEST_F(HandshakeTest, SetprotoInstallsTheRowAndRefusesUnknownLetters) {
  for (const char letter : {'g', 'G', 'f', 'v', 'e', 't'}) {
    setproto(session, letter);
    EXPECT_EQ(session.protocol.letter(), letter);
    EXPECT_EQ(session.protocol.row->getpkt, findProtocol(letter)->getpkt);
  }
  // setproto ends the process for a letter without a row, so this is checked in a death test,
  // which lets another process do the exiting.
  EXPECT_EXIT(setproto(session, 'x'), ::testing::ExitedWithCode(69),
              "setproto: You said I have protocol 'x' but I cant find it!");
}

// ---- both sides ----

// The answering side's part of a conversation: handshake, one message each
// way through the agreed protocol, the closing exchange. Exit code: the
// protocol letter, or a letter naming the step that failed.
// It plays "sysa" (the name its login entry gives it) answering "altname".
int answer(Session &session, char expectedGrade) {
  // The steps mirror those of call: this side opens second, reads before it writes, and then
  // closes. If both read first, each would wait for the other. The failure letters S, R, O, D, W
  // and F are none of the protocol letters, so an exit code cannot be mistaken for success.
  session.security = checkuser("peer")->security;
  char grade = 'z';
  if (letterOf(startup(session, grade)) != 'M') return 'S';
  if (grade != expectedGrade) return 'R';
  if (session.protocol.openpk(false) != 0) return 'O';
  char buffer[256];
  if (session.protocol.rdmsg(buffer, sizeof buffer) != 0 || strcmp(buffer, "hello from the caller") != 0)
    return 'D';
  if (session.protocol.wrmsg("hello from the answerer") != 0) return 'W';
  session.protocol.closepk();
  if (letterOf(finalExchange(session.line())) != 'P') return 'F';
  return session.protocol.letter();
}

// The calling side's part; returns its failure as text, empty on success.
std::string call(Session &session, const char *protocols, char grade) {
  // Mirrors answer from the other end: it opens as the caller, writes first and then reads. Both
  // sides must close the protocol before the final exchange, which goes over the bare line.
  session.host = CHECK_REAL("sysa");
  session.security = GetSecurity(session.host);
  session.remoteName = "sysa";
  session.protocols = protocols;
  if (letterOf(Startup(session, grade)) != 'L') return "handshake";
  if (session.protocol.openpk(true) != 0) return "openpk";
  if (session.protocol.wrmsg("hello from the caller") != 0) return "wrmsg";
  char buffer[256];
  if (session.protocol.rdmsg(buffer, sizeof buffer) != 0) return "rdmsg";
  if (strcmp(buffer, "hello from the answerer") != 0) return std::string("answer ") + buffer;
  session.protocol.closepk();
  if (letterOf(finalExchange(session.line())) != 'P') return "final";
  return "";
}

TEST_F(HandshakeTest, BothSidesAgreeOverASocketpair) {
  const struct {
    bool network;
    const char *protocols;
    char grade;
    // "tg" shows the effect of the line: t is the first choice but is offered only on a network,
    // so a modem line falls back to g.
    char agreed;
  } cases[] = {{false, "tg", 'z', 'g'}, {true, "tg", 'z', 't'},  {false, "Gg", 'C', 'G'},
               {true, "ef", 'B', 'e'},  {false, "vf", 'z', 'v'}, {false, "f", 'z', 'f'}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.network ? "network " : "modem ") + c.protocols);
    // A fresh line: the closing exchange leaves its last message unread.
    close(ours);
    close(theirs);
    ASSERT_TRUE(makeSocketPair(ours, theirs));
    loadTables();
    const int answering = ours;
    const char grade = c.grade;
    const bool network = c.network;
    // The answering side runs in the child and the calling side in this process, so the caller's
    // session can be checked directly after the call.
    const pid_t child = startChild(
        [this, answering, network, grade] {
          useLine(answering, network);
          return answer(session, grade);
        },
        path("answer.log"));
    useLine(theirs, c.network);
    const std::string failure = call(session, c.protocols, c.grade);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(session.protocol.letter(), c.agreed);
    EXPECT_TRUE(session.fileDigests);  // two nodes of ours agree on file digests
    EXPECT_EQ(session.host->stats.status, HostStatusCode::inConversation);
    // The child exits with the letter it agreed, so this also shows that both sides chose the same
    // protocol.
    EXPECT_EQ(waitChild(child, 60), c.agreed) << readFile(path("answer.log"));
  }
}

TEST_F(HandshakeTest, BothSidesAgreeOverAPtyWithTheSerialDriver) {
  int master = -1;
  int slave = -1;
  std::string slaveName;
  ASSERT_TRUE(makePty(master, slave, slaveName));
  loadTables();
  const pid_t child = startChild(
      [this, slaveName]() -> int {
        if (!testline::line().choose("internal")) return 'C';
        if (testline::line().activeOpen(slaveName.c_str(), 38400, true) != 0) return 'L';
        const int rc = answer(session, 'z');
        testline::line().close();
        return rc;
      },
      path("answer.log"));
  // The child has inherited a copy of the slave, so the pty stays open even if this close comes
  // before the child opens the slave by name.
  close(slave);
  useLine(master, false);
  EXPECT_EQ(call(session, "fg", 'z'), "");
  EXPECT_EQ(session.protocol.letter(), 'f');
  EXPECT_EQ(waitChild(child, 60), 'f') << readFile(path("answer.log"));
  close(master);
}

TEST_F(HandshakeTest, BothSidesAgreeOverTcp) {
  loadTables();
  // Brings the port number from the child to this process, as it is not known until the child
  // listens.
  int portPipe[2];
  ASSERT_EQ(pipe(portPipe), 0);
  const pid_t child = startChild(
      [&]() -> int {
        close(portPipe[0]);
        if (!testline::line().choose("tcp")) return 'C';
        // Port 0 lets the system pick a free port, so the test does not collide with other
        // programs.
        if (testline::line().passiveOpen("127.0.0.1:0", 0, false) != 0) return 'L';
        const unsigned short port = tcpListeningPort();
        if (::write(portPipe[1], &port, sizeof port) != sizeof port) return 'P';
        if (!testline::line().waitConnect(30)) return 'W';
        const int rc = answer(session, 'z');
        testline::line().close();
        return rc;
      },
      path("answer.log"));
  close(portPipe[1]);
  unsigned short port = 0;
  // Blocks until the child has written its port, which it does only once it is listening, so the
  // connection below cannot come too early. As the write end was closed here, a child that failed
  // gives a short read instead of a hang.
  ASSERT_EQ(read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(portPipe[0]);
  // The line object is used in both processes, each with its own copy, so choosing tcp here does
  // not disturb the listening side.
  ASSERT_TRUE(testline::line().choose("tcp"));
  ASSERT_EQ(testline::line().activeOpen(("127.0.0.1:" + std::to_string(port)).c_str(), 0, false), 0);
  EXPECT_EQ(call(session, "tg", 'z'), "");
  EXPECT_EQ(session.protocol.letter(), 't');
  testline::line().close();
  EXPECT_EQ(waitChild(child, 60), 't') << readFile(path("answer.log"));
}

}  // namespace
