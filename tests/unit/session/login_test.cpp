// The answering side's login dialogue with a scripted caller on the far end
// of a socketpair: the daemon runs in a child process.
#include <crypt.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "support/testline.h"
#include "config/config_file.h"
#include "session/login.h"
#include "session/handshake.h"
#include "log/log.h"
#include "modem/modem_file.h"
#include "tables/permissions.h"
#include "support/session_support.h"
#include "config/string_pool.h"
#include "tables/users.h"

using namespace session_test;

namespace {

// Records each pause in the log instead of sleeping.
bool recordPause(long ms) {
  printmsg(0, "test: paused %ld ms", ms);
  return true;
}
const LoginPacing testPacing = {recordPause};

std::string hashOf(const char *password) {
  crypt_data data{};
  const char *salt = crypt_gensalt_rn("$6$", 0, nullptr, 0, data.setting, sizeof data.setting);
  const char *hashed = crypt_rn(password, salt, &data, sizeof data);
  return hashed != nullptr ? hashed : "";
}

class LoginTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    home = path("home/shelluser");
    std::filesystem::create_directories(home);
    write("passwd", "nuucp:secret:10:10:Remote UUCP:" + path("pub") +
                        ":uucp\n"
                        "huucp:" +
                        hashOf("hashed pw") + ":11:10:Hashed UUCP:" + path("pub") +
                        ":uucp\n"
                        "emptyone\n"
                        "blank::14:10:Blank:" +
                        path("pub") +
                        ":uucp\n"
                        "star:*:12:10:Locked:" +
                        path("pub") +
                        ":uucp\n"
                        "shelluser:pw:13:10:Shell User:" +
                        home + ":shellstub -port %p -speed %s -h %l -u %u -x %x -m %m %% %q\n");
    write("systems", "sysa Any modem 38400 555 g\n");
    write("permissn", "LOGNAME=nuucp MACHINE=sysa\nLOGNAME=huucp\nLOGNAME=emptyone\nLOGNAME=blank\n");
    loadTables();
    testline::settings().device = NEWSTR("/dev/ttyS9");
    node.inmodem = NEWSTR("hayes");
    ASSERT_TRUE(makeSocketPair(ours, theirs));
  }
  void TearDown() override {
    close(ours);
    close(theirs);
    SessionTest::TearDown();
  }

  // Runs body (login() and friends) in a child on our end of the line and
  // the dialogue here on the far end; returns the child's exit code.
  int run(const std::function<int()> &body, const std::function<void(FarEnd &)> &dialogue, int level = 1) {
    const int lineFd = ours;
    const pid_t child = startChild(
        [&, lineFd] {
          debugLevel = level;
          useLine(lineFd, false);
          return body();
        },
        path("child.log"));
    FarEnd far(theirs);
    dialogue(far);
    seen = far.transcript();
    const int rc = waitChild(child, 60);
    log = readFile(path("child.log"));
    return rc;
  }
  // login() as the child's result: 1 accepted with the account's
  // permissions in force, 0 refused, 2 accepted without them. Failed logins
  // pause through testPacing.
  int runLogin(const std::function<void(FarEnd &)> &dialogue, int level = 1, const char *account = "nuucp") {
    const std::string name = account;
    return run(
        [this, name] {
          if (!login(session, testPacing)) return 0;
          return session.security != nullptr && session.security == checkuser(name.c_str())->security ? 1 : 2;
        },
        dialogue, level);
  }
  static void answer(FarEnd &far, const std::string &name, const std::string &password) {
    ASSERT_TRUE(far.waitFor("login: "));
    far.forget();
    far.send(name + "\r");
    ASSERT_TRUE(far.waitFor("Password: "));
    far.forget();
    far.send(password + "\r");
  }
  size_t count(const std::string &text, const std::string &what) const {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  int ours = -1;
  int theirs = -1;
  std::string home;
  std::string seen;  // what the far end received
  std::string log;   // the child's log
};

TEST_F(LoginTest, UucpAccountsLogIn) {
  const struct {
    const char *name;
    const char *password;
  } accounts[] = {{"nuucp", "secret"}, {"huucp", "hashed pw"}, {"NUUCP", "secret"}};
  for (const auto &a : accounts) {
    SCOPED_TRACE(a.name);
    const int rc = runLogin(
        [&](FarEnd &far) {
          answer(far, a.name, a.password);
          EXPECT_TRUE(far.waitFor("; login complete at "));
        },
        1, a.name);
    EXPECT_EQ(rc, 1) << log;
    EXPECT_NE(seen.find("\r\n\nWelcome to mynode.example; login complete at "), std::string::npos) << seen;
    EXPECT_NE(log.find("login: login user "), std::string::npos) << log;
  }
}

TEST_F(LoginTest, GreetingLineBeforeTheFirstPrompt) {
  runLogin([](FarEnd &far) {
    ASSERT_TRUE(far.waitFor("login: "));
    far.send("nuucp\r");
    ASSERT_TRUE(far.waitFor("Password: "));
    far.send("secret\r");
    far.waitFor("complete at ");
  });
  EXPECT_EQ(seen.rfind("\r\n\n", 0), 0u) << seen;
  EXPECT_NE(seen.find(std::string(" with ") + productName + " " + versionText +
                      " (mynode.example) (/dev/ttyS9)\r\n"),
            std::string::npos)
      << seen;

  // suppresslogininfo: neither the system line nor the welcome.
  node.options[F_SUPPRESSLOGININFO] = 1;
  EXPECT_EQ(runLogin([](FarEnd &far) { answer(far, "nuucp", "secret"); }), 1);
  EXPECT_EQ(seen.find(productName), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Welcome"), std::string::npos) << seen;
}

TEST_F(LoginTest, FiveFailuresEndTheDialogue) {
  const int rc = runLogin([](FarEnd &far) {
    for (int i = 0; i < 5; ++i) answer(far, "nuucp", "wrong");
    far.waitFor("login failed");
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(count(seen, "\r\nlogin failed"), 5u) << seen;
  EXPECT_EQ(count(seen, "login: "), 5u) << seen;
  // One line per failure with where the call came from.
  EXPECT_EQ(count(log, "login: login user nuucp (Remote UUCP) from local user " + std::to_string(getuid()) +
                           " failed, bad password"),
            5u)
      << log;
  // Each failure costs the pause, the last one before the line is closed.
  EXPECT_EQ(count(log, "test: paused 2000 ms"), 5u) << log;
  EXPECT_EQ(log.find("wrong"), std::string::npos) << log;
}

TEST_F(LoginTest, EmptyAnswersCountAsAttempts) {
  // Blank lines and line noise are failed attempts: five of them end the
  // call, each with its pause and its log line.
  const int blanks = runLogin([](FarEnd &far) {
    for (const char *blank : {"\r", "   \r", "\x01\x02\r", "\x7f\r", "\t\r"}) {
      ASSERT_TRUE(far.waitFor("login: "));
      far.forget();
      far.send(blank);
    }
    far.waitFor("login failed");
  });
  EXPECT_EQ(blanks, 0) << log;
  // The first bare return wakes the line: an attempt, but neither a failure
  // nor a pause.
  EXPECT_EQ(count(log, "empty first answer from"), 1u) << log;
  EXPECT_EQ(count(log, "failed, empty login name"), 4u) << log;
  EXPECT_EQ(count(log, "test: paused 2000 ms"), 4u) << log;
  EXPECT_EQ(seen.find("Password: "), std::string::npos) << seen;
  // Control characters ring the bell instead of being stored.
  EXPECT_NE(seen.find('\a'), std::string::npos);

  // Four blanks still leave the last attempt.
  const int last = runLogin([](FarEnd &far) {
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(far.waitFor("login: "));
      far.forget();
      far.send("\r");
    }
    answer(far, "nuucp", "secret");
    far.waitFor("complete at ");
  });
  EXPECT_EQ(last, 1) << log;

  // A chat script that opens with a return logs in without any pause; a
  // blank that is not first, or not bare, still costs one.
  const struct {
    const char *name;
    std::vector<std::string> blanks;
    size_t pauses;
  } wakes[] = {
      {"return first", {"\r"}, 0},
      {"spaces first", {"  \r"}, 1},
      {"two returns", {"\r", "\r"}, 1},
  };
  for (const auto &w : wakes) {
    SCOPED_TRACE(w.name);
    const auto blanksToSend = w.blanks;
    const int rc = runLogin([&blanksToSend](FarEnd &far) {
      for (const std::string &blank : blanksToSend) {
        ASSERT_TRUE(far.waitFor("login: "));
        far.forget();
        far.send(blank);
      }
      answer(far, "nuucp", "secret");
      far.waitFor("complete at ");
    });
    EXPECT_EQ(rc, 1) << log;
    EXPECT_EQ(count(log, "test: paused 2000 ms"), w.pauses) << log;
  }
}

TEST_F(LoginTest, LineEndingsDoNotShiftTheDialogue) {
  // CR LF, CR NUL and NULs inside a line: each prompt still gets its own
  // answer, so a password is never taken (or logged) as a login name.
  const struct {
    const char *name;
    std::string ending;
    bool waitForPrompts;
  } cases[] = {
      {"CR LF", "\r\n", true},
      {"CR NUL", std::string("\r\0", 2), true},
      {"CR LF, all at once", "\r\n", false},
      {"LF", "\n", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string end = c.ending;
    const int rc = runLogin(
        [&](FarEnd &far) {
          if (c.waitForPrompts) {
            ASSERT_TRUE(far.waitFor("login: "));
            far.send("nuucp" + end);
            ASSERT_TRUE(far.waitFor("Password: "));
            far.forget();
            far.send("wrong-pw" + end);
            ASSERT_TRUE(far.waitFor("login: "));
            far.send(std::string("nu\0ucp", 6) + end);
            ASSERT_TRUE(far.waitFor("Password: "));
            far.send("secret" + end);
          } else {
            far.send("nuucp" + end + "wrong-pw" + end + "nuucp" + end + "secret" + end);
          }
          far.waitFor("complete at ");
        },
        15);
    EXPECT_EQ(rc, 1) << log;
    EXPECT_EQ(count(log, "failed, bad password"), 1u) << log;
    EXPECT_EQ(log.find("bad user id"), std::string::npos) << log;
    EXPECT_EQ(log.find("empty login name"), std::string::npos) << log;
    EXPECT_EQ(log.find("wrong-pw"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  }
}

TEST_F(LoginTest, UnknownNamesCostTheSameAndAreNeverLogged) {
  // An unknown name is asked for a password and paused like a known one;
  // what was typed may be a password and never reaches the log, at any level.
  const int rc = runLogin(
      [](FarEnd &far) {
        answer(far, "!!!", "x");
        answer(far, "hunter2", "x");
        answer(far, "nuucp", "wrong");
        answer(far, "nuucp", "secret");
        far.waitFor("complete at ");
      },
      15);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(count(seen, "Password: "), 4u) << seen;
  EXPECT_EQ(count(log, "test: paused 2000 ms"), 3u) << log;
  EXPECT_EQ(count(log, "login: login from local user " + std::to_string(getuid()) + " failed, bad user id"),
            2u)
      << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(log.find("!!!"), std::string::npos) << log;
  // The level-14 line names a known account only.
  EXPECT_EQ(count(log, "login: login=\"(unknown)\""), 2u) << log;
  EXPECT_EQ(count(log, "login: login=\"nuucp\""), 2u) << log;
  // Where the call came from, at level 1, once.
  EXPECT_EQ(count(log, "login: call on /dev/ttyS9 from local user " + std::to_string(getuid())), 1u) << log;
}

TEST_F(LoginTest, PasswordIsNeitherEchoedNorLoggedAndTheNameIsEdited) {
  const int rc = runLogin(
      [](FarEnd &far) {
        ASSERT_TRUE(far.waitFor("login: "));
        far.send("nuucx\bp\r");
        ASSERT_TRUE(far.waitFor("Password: "));
        far.send("secret\r");
        far.waitFor("complete at ");
      },
      4);
  EXPECT_EQ(rc, 1) << log;
  EXPECT_NE(seen.find("nuucx\b \bp\r"), std::string::npos) << seen;  // echo with erase
  EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;
  // Neither answer is shown by the message reader.
  EXPECT_EQ(count(log, "<== ********"), 2u) << log;
  EXPECT_EQ(log.find("<== nuucp"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST_F(LoginTest, EmptyAndMissingPasswords) {
  // emptyone has no password field, blank an empty one, star "*".
  struct Case {
    const char *name;
    bool emptyAllowed;    // option emptypasswords
    bool suppressPrompt;  // option suppressemptypassword
    const char *account;
    bool opens;  // the empty answer logs in
    bool prompted;
  };
  const Case cases[] = {
      {"missing field is locked", false, false, "emptyone", false, true},
      {"missing field stays locked with the option", true, true, "emptyone", false, true},
      {"empty field is locked by default", false, false, "blank", false, true},
      {"empty field is locked without a prompt too", false, true, "blank", false, true},
      {"empty field allowed", true, false, "blank", true, true},
      {"empty field allowed, no prompt", true, true, "blank", true, false},
      {"star", true, true, "star", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    node.options[F_EMPTYPASSWORDS] = c.emptyAllowed ? 1 : 0;
    node.options[F_SUPPRESSEMPTYPASSWORD] = c.suppressPrompt ? 1 : 0;
    loadTables();
    const std::string account = c.account;
    const int rc = run([this] { return login(session, testPacing) ? 1 : 0; },
                       [&](FarEnd &far) {
                         for (int i = 0; i < 5; ++i) {
                           if (!far.waitFor("login: ")) return;
                           far.forget();
                           far.send(account + "\r");
                           if (c.prompted) {
                             if (!far.waitFor("Password: ")) return;
                             far.send("\r");
                           }
                           if (c.opens) {
                             far.waitFor("complete at ");
                             return;
                           }
                         }
                         far.waitFor("login failed");
                       });
    EXPECT_EQ(rc, c.opens ? 1 : 0) << log;
    EXPECT_EQ(seen.find("Password:") != std::string::npos, c.prompted) << seen;
    if (!c.opens) {
      EXPECT_EQ(count(log, "failed, account locked"), 5u) << log;
    }
  }
}

TEST_F(LoginTest, LockedAccountsAreNamedOnceWhenTheTableLoads) {
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    node.options[F_EMPTYPASSWORDS] = allowed ? 1 : 0;
    resetUserTable();
    LogCapture capture(0);
    loaduser();
    const std::string text = capture.text();
    EXPECT_EQ(count(text, "No password assigned for user emptyone; the account is locked"), 1u) << text;
    EXPECT_EQ(count(text, "Empty password for user blank; the account is locked"), allowed ? 0u : 1u) << text;
  }
}

TEST_F(LoginTest, TimeoutAndLostConnectionEndTheDialogue) {
  testline::settings().startupTimeout = 1;
  EXPECT_EQ(runLogin([](FarEnd &far) { far.waitFor("login: "); }), 0);
  EXPECT_NE(log.find("rmsg: Timeout reading message"), std::string::npos) << log;
  EXPECT_EQ(runLogin([](FarEnd &far) {
              far.waitFor("login: ");
              far.send("nuucp\r");
              far.waitFor("Password: ");
            }),
            0);
  testline::settings().startupTimeout = 30;
  EXPECT_EQ(runLogin([&](FarEnd &far) {
              far.waitFor("login: ");
              shutdown(theirs, SHUT_RDWR);
            }),
            0);
}

TEST_F(LoginTest, ADribblingCallerIsDroppedAtTheDeadline) {
  // A byte every half second never trips the per-character wait; the limit
  // of the whole login ends the call, whether the bytes are text or
  // control characters that only ring the bell.
  testline::settings().startupTimeout = 30;
  testline::settings().loginDeadline = 2;
  for (const char byte : {'x', '\x01'}) {
    SCOPED_TRACE(static_cast<int>(byte));
    const int lineFd = ours;
    const pid_t child = startChild(
        [this, lineFd] {
          useLine(lineFd, false);
          return login(session, testPacing) ? 1 : 0;
        },
        path("child.log"));
    FarEnd far(theirs);
    ASSERT_TRUE(far.waitFor("login: "));
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 40 && !ended; ++i) {  // 20 seconds at most
      far.send(std::string(1, byte));
      usleep(500 * 1000);
      ended = waitpid(child, &status, WNOHANG) == child;
    }
    if (!ended) waitChild(child, 1);
    ASSERT_TRUE(ended) << "still reading after 40 bytes";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(readFile(path("child.log")).find("login: no login from local user"), std::string::npos);
  }
}

TEST_F(LoginTest, BannerAndMissingTextFiles) {
  write("banner.txt", "Authorised callers only\n");
  node.banner = NEWSTR(path("banner.txt").c_str());
  runLogin([](FarEnd &far) { answer(far, "nuucp", "secret"); });
  const size_t banner = seen.find("Authorised callers only\n");
  EXPECT_NE(banner, std::string::npos) << seen;
  EXPECT_LT(banner, seen.find("login: "));

  node.banner = NEWSTR(path("nothere").c_str());
  runLogin([](FarEnd &far) { answer(far, "nuucp", "secret"); });
  EXPECT_NE(seen.find(path("nothere") + ": No such file or directory\n\r"), std::string::npos) << seen;
}

TEST_F(LoginTest, LoginShellGetsItsSubstitutedArgumentsInItsHome) {
  // The program is found on the path; a program of the same name in the
  // account's home (the directory it runs in) is never the one run.
  const std::string script =
      "#!/bin/sh\n: > \"$RECORD\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$RECORD\"; "
      "done\npwd > \"$RECORD.cwd\"\n"
      "if [ -e /proc/$$/fd/$6 ]; then echo open > \"$RECORD.line\"; fi\nexit 3\n";
  writeFile(path("bin/shellstub"), script);
  chmod(path("bin/shellstub").c_str(), 0755);
  writeFile(home + "/shellstub", "#!/bin/sh\ntouch \"$RECORD.decoy\"\n");
  chmod((home + "/shellstub").c_str(), 0755);
  write("motd.txt", "Message of the day\n");
  node.motd = NEWSTR(path("motd.txt").c_str());
  const std::string record = path("record");
  setenv("RECORD", record.c_str(), 1);
  const std::string savedPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", (".:" + path("bin") + ":/usr/bin:/bin").c_str(), 1);

  const int rc = run([this] { return login(session) ? 1 : 0; },
                     [](FarEnd &far) {
                       answer(far, "shelluser", "pw");
                       far.waitFor("Message of the day");
                     },
                     4);
  setenv("PATH", savedPath.c_str(), 1);
  EXPECT_EQ(rc, 0);  // a login shell ends the call
  EXPECT_NE(seen.find("Message of the day"), std::string::npos);
  EXPECT_EQ(readFile(record), "-port\n/dev/ttyS9\n-speed\n38400\n-h\n" + std::to_string(ours) +
                                  "\n-u\nshelluser\n-x\n4\n-m\nhayes\n%\nq\n");
  EXPECT_EQ(readFile(record + ".cwd"), home + "\n");
  EXPECT_EQ(readFile(record + ".line"), "open\n");  // the handle given with %l reaches the program
  EXPECT_FALSE(std::filesystem::exists(record + ".decoy"));
  EXPECT_NE(log.find("LoginShell: Unknown substitution character q"), std::string::npos) << log;
  EXPECT_NE(log.find("LoginShell: shellstub return code is 3"), std::string::npos) << log;
  EXPECT_NE(log.find("Inserting /dev/ttyS9 into "), std::string::npos) << log;
}

TEST_F(LoginTest, BypassedLogin) {
  // A known user proceeds to the handshake whatever its shell.
  const int known = run(
      [this] {
        if (!loginbypass(session, "shelluser")) return 0;
        return session.security == checkuser("shelluser")->security ? 1 : 2;
      },
      [](FarEnd &far) { EXPECT_TRUE(far.waitFor("login complete at ")); });
  EXPECT_EQ(known, 1);
  EXPECT_NE(seen.find("\r\n\nWelcome to mynode.example; login complete at "), std::string::npos) << seen;
  EXPECT_NE(log.find("loginbypass: login user shelluser (Shell User) from local user " +
                     std::to_string(getuid()) + " at "),
            std::string::npos)
      << log;

  const int unknown = run([this] { return loginbypass(session, "nobody") ? 1 : 0; },
                          [](FarEnd &far) { EXPECT_TRUE(far.waitFor("\r\nVORNLINK login failed")); });
  EXPECT_EQ(unknown, 0);
  EXPECT_NE(log.find("loginbypass: login for user nobody from local user " + std::to_string(getuid()) +
                     " failed, bad user id"),
            std::string::npos)
      << log;
}

}  // namespace
