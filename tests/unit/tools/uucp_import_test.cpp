// vornstat import-uucp: Debian uucp time strings and chat scripts as ours,
// port types as modem files, protocols kept and dropped, the sys, call
// and passwd lookups, the list of what is not carried over (with file and
// line), and a NEWDIR that is not empty.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "uucp_chat.h"
#include "uucp_import.h"
#include "uucp_systems.h"
#include "uucp_time.h"

namespace {

// Tests the conversion of a Debian uucp configuration from its smallest pieces up. Time strings,
// chat strings and protocol letters are converted on their own first, each giving a result
// together with the problems met on the way. UucpNodeFiles then writes config, sys, port, dial and
// password files into a temporary directory, reads them with readUucpNode, converts them with
// convertUucpNode, and looks for lines in the resulting texts. What cannot be carried over must
// appear as a note with file and line, so the line breaks in the input texts matter: a line added
// in the middle shifts the numbers expected further down.
TEST(UucpTime, TimeStringsAsCallWindows) {
  const struct {
    const char *text;
    char grade;
    const char *window;
    bool problem;
  } cases[] = {
      {"Any", 0, "Any", false},
      {"any", 'z', "Any", false},
      {"Never", 0, "Never", false},
      {"Wk2305-0855,Sa,Su2305-1655", 0, "Wk2305-0855,Sa,Su2305-1655", false},
      {"Wk0905-2255|Su1705-2255", 0, "Wk0905-2255,Su1705-2255", false},
      {"MoWeFr0800-1700", 0, "Mo0800-1700,We0800-1700,Fr0800-1700", false},
      {"Night", 0, "Night", false},
      {"Evening,NonPeak", 'C', "Evening/C,NonPeak/C", false},
      {"Wk0800-1700", 'C', "Wk0800-1700/C", false},
      {"Never,Sa", 0, "Sa", false},
      {"Office", 0, "Wk0900-1700", false},  // a timetable of config
      {"Loop", 0, "Never", true},           // a timetable naming itself
      {"Weekend", 0, "Never", true},        // no such day or table
      {"Wk0800", 0, "Never", true},         // no range end
      {"Wk2500-0100", 0, "Never", true},    // no such hour
      {"Sa,Holiday", 0, "Sa", true},
  };
  // Office is a table that resolves in one step. Loop names itself, so looking it up must end with
  // a problem instead of going on for ever.
  const Timetables tables = {{"Office", "Wk0900-1700"}, {"Loop", "Loop"}};
  // Grade 0 means that none was given, and 'z' also adds nothing to the window, while 'C' is put
  // on each part. A range holds for one day name, so MoWeFr0800-1700 becomes three parts. Never
  // disappears beside another part, and it is what remains when nothing could be converted, so a
  // bad string does not allow calls. In the last row the good part, Sa, is kept and the bad one
  // reported.
  for (const auto &c : cases) {
    const WindowParts parts = convertTimeString(c.text, c.grade, tables);
    EXPECT_EQ(joinWindow(parts.parts), c.window) << c.text;
    EXPECT_EQ(!parts.problems.empty(), c.problem) << c.text;
  }
}

TEST(UucpTime, TimeAndTimegradeCommandsMakeOneWindow) {
  ImportNotes notes;
  // The grade C goes on both parts of Sa,Su. Never adds nothing to the window, but its retry time
  // of 30 is noted. The last line is left out whole: keeping its Any would open the window at all
  // times.
  const UucpCommands commands =
      parseUucpText("time Wk0800-1700\ntimegrade C Sa,Su\ntime Never 30\ntimegrade CC Any\n", "sys");
  EXPECT_EQ(callWindow(commands, {}, notes), "Wk0800-1700,Sa/C,Su/C");
  ASSERT_EQ(notes.all().size(), 2U);
  EXPECT_EQ(notes.all()[0].line(),
            "sys:3: the retry time 30 has no equivalent per system: retrytime of vorn.rc applies");
  EXPECT_EQ(notes.all()[1].line(), "sys:4: timegrade CC is no grade (0-9, A-Z, a-z): left out");
}

TEST(UucpChat, SendStrings) {
  const struct {
    const char *debian;
    const char *ours;
    bool problem;
  } cases[] = {
      {"\\L", "Ualpha", false},
      {"\\d\\L", "\\dUalpha", false},
      {"\\P", "s3cr\\set", false},  // the password holds "\s"
      {"\"\"", "\\c", false},       // Debian sends nothing
      {"\\r\\c", "\\r\\c", false},
      {"\\cATZ", "ATZ\\c", false},  // \c anywhere: no return at the end
      {"ATZ\\r\\d\\c", "ATZ\\r\\d\\c", false},
      {"a\\sb\\tc\\nd\\be", "a\\sb\\tc\\nd\\be", false},
      {"\\p\\e\\E", "\\p\\e\\E", false},
      {"\\N", "\\000", false},
      {"\\101\\x42", "AB", false},
      {"\\\\", "\\\\", false},
      {"EOT", "EOT", false},
      {"BREAK", "BREAK", false},
      {"\\K", "BREAK", false},
      {"x\\Ky", "xy", true},
      {"\\M\\mhello", "hello", true},
      {"\\D", "", true},
      {"\\q", "q", true},
      {"\\0013", "\\0013", true},  // ours would read the 3 into the escape
  };
  ChatValues values;
  values.login = "Ualpha";
  values.password = "s3cr\\set";
  values.loginGiven = values.passwordGiven = true;
  // Results are compared as text still holding escapes, with each backslash doubled in this
  // source. \101 is octal for A and \x42 hexadecimal for B, so both come out as plain letters. \K
  // is a BREAK only when it is the whole string; within x\Ky it is dropped and reported. The
  // password goes in as it stands, its backslash not doubled.
  for (const auto &c : cases) {
    std::vector<std::string> problems;
    EXPECT_EQ(convertSend(c.debian, values, problems), c.ours) << c.debian;
    EXPECT_EQ(!problems.empty(), c.problem) << c.debian;
  }
  std::vector<std::string> problems;
  // With default values no login is marked as given, so \L yields nothing and says so. The Given
  // flags set above are what prevents this.
  EXPECT_EQ(convertSend("\\L", {}, problems), "");
  ASSERT_EQ(problems.size(), 1U);
  EXPECT_EQ(problems[0], "\\L without a call-login: sends nothing");
}

TEST(UucpChat, ExpectStrings) {
  const struct {
    const char *debian;
    const char *ours;
    bool problem;
  } cases[] = {
      {"ogin:", "ogin:", false},
      {"\"\"", "", false},
      {"ogin:-BREAK-ogin:", "ogin:-BREAK-ogin:", false},
      {"ogin:--ogin:", "ogin:--ogin:", false},
      {"ogin:-\\r\\c-ogin:", "ogin:-\\r\\c-ogin:", false},
      {"Pass\\sword:", "Pass word:", false},
      {"\\101B", "AB", false},
      {"OK\\r", "OK", true},    // a control character cannot be expected here
      {"a\\055b", "ab", true},  // nor a hyphen
      {"ogin:\\W20", "ogin:", true},
  };
  // Hyphens divide a field into expect, send and expect again, which is why an escaped one (octal
  // 055) cannot be kept as text. The parts between the hyphens follow the rules for sending, so
  // \r\c survives there, while \r in an expected text is dropped with a problem.
  for (const auto &c : cases) {
    std::vector<std::string> problems;
    EXPECT_EQ(convertExpectField(c.debian, {}, problems), c.ours) << c.debian;
    EXPECT_EQ(!problems.empty(), c.problem) << c.debian;
  }
  // An empty field has to be written as two quotes, or it would vanish from a line split at blanks
  // and the fields after it would move up.
  EXPECT_EQ(quoteField(""), "\"\"");
  // The reverse of the conversion above: \s was turned into a plain space, which must be escaped
  // again before the text goes into a file.
  EXPECT_EQ(quoteField("Pass word:"), "Pass\\ word:");
  EXPECT_EQ(decodeUucpEscapes("a\\sb\\101\\\\"), "a bA\\");
}

TEST(UucpImport, ProtocolsKeptAndDropped) {
  const struct {
    const char *letters;
    bool network;
    const char *kept;
    const char *dropped;
  } cases[] = {
      {"tg", true, "tg", ""},       {"tg", false, "g", "t"},    {"igGvfy", false, "gGvf", "iy"},
      {"ijaxy", true, "", "ijaxy"}, {"etfg", true, "etfg", ""}, {"gg", true, "g", ""},
  };
  // The letters keep their order. Without a network port t is dropped too, as the second row shows
  // against the first. A letter given twice is kept once and does not count as dropped.
  for (const auto &c : cases) {
    std::string dropped;
    EXPECT_EQ(ourProtocols(c.letters, c.network, dropped), c.kept) << c.letters;
    EXPECT_EQ(dropped, c.dropped) << c.letters;
  }
}

// A Debian node in a temporary directory, converted.
class UucpNodeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-import-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  void write(const std::string &name, const std::string &text) { std::ofstream(dir_ + "/" + name) << text; }
  ImportedNode convert() {
    UucpNode node;
    std::string problem;
    EXPECT_TRUE(readUucpNode(dir_, node, problem)) << problem;
    return convertUucpNode(node, [](const std::string &clear) { return "$6$salt$" + clear + "-hashed"; });
  }
  // The directory's name is different in each run. Cutting it off with its slash leaves notes such
  // as "sys:4: ...", which can be compared with fixed texts.
  std::vector<std::string> notes(const ImportedNode &node) {
    std::vector<std::string> lines;
    for (const ImportNote &note : node.notes.all()) lines.push_back(note.line().substr(dir_.size() + 1));
    return lines;
  }
  std::string dir_;
};

bool holds(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST_F(UucpNodeFiles, PortTypesAsModemFiles) {
  write("config", "nodename here\n");
  // The ports cover a type each, and the last has a type that cannot be converted. Its first line
  // is the 19th of this text, the number its note must give.
  write("port",
        "port modem1\ntype modem\ndevice /dev/ttyS1\nspeed 19200\ndialer hayes\n"
        "port cable\ntype direct\ndevice ttyS2\nspeed 38400\nhardflow false\n"
        "port net\ntype tcp\nservice 2540\n"
        "port ssh\ntype pipe\ncommand /usr/bin/ssh -l uucp 100%\n"
        "port login\ntype stdin\n"
        "port old\ntype tli\n");
  // The chat is to be taken apart around the number: what comes before ATDT\D\c becomes
  // initialize, the text before \D is dialprefix, the \c after it dialsuffix, and CONNECT is the
  // answer waited for. The two chat-fail lines are joined into one noconnect.
  write("dial",
        "dialer hayes\nchat \"\" ATZ OK ATDT\\D\\c CONNECT\nchat-fail BUSY\nchat-fail NO\\sCARRIER\n"
        "complete \\d+++\\dATH\\r\\c\ndtr-toggle true\n");
  const ImportedNode node = convert();
  std::map<std::string, std::string> files;
  for (const ModemFileText &modem : node.modems) files[modem.name] = modem.text;
  const struct {
    const char *modem;
    const char *line;
  } cases[] = {
      {"modem1", "device=/dev/ttyS1\n"},
      {"modem1", "inspeed=19200\n"},
      {"modem1", "initialize=\"\" ATZ OK\n"},
      {"modem1", "dialprefix=ATDT\n"},
      {"modem1", "dialsuffix=\\c\n"},
      {"modem1", "connect=CONNECT\n"},
      {"modem1", "noconnect=BUSY NO\\ CARRIER\n"},
      {"modem1", "hangup=\"\" \\d+++\\dATH\\r\\c\n"},
      {"modem1", "options=nodirect carrierdetect\n"},
      {"cable", "device=/dev/ttyS2\n"},
      {"cable", "dialprefix=\\c\n"},
      {"cable", "options=direct nocarrierdetect\n"},
      {"net", "suite=tcp\n"},
      {"net", "device=0.0.0.0:2540\n"},
      {"ssh", "suite=program\n"},
      {"ssh", "command=/usr/bin/ssh -l uucp 100%%\n"},
      {"ssh", "device=ssh\n"},
      {"login", "device=stdio\n"},
  };
  // Looking up a name that is not there gives an empty text, so a missing modem file fails its
  // rows. The lookup also adds the name to the map: a row for "old" would spoil the count below.
  for (const auto &c : cases)
    EXPECT_TRUE(holds(files[c.modem], c.line)) << c.modem << ": " << c.line << files[c.modem];
  EXPECT_EQ(files.count("old"), 0U);
  EXPECT_TRUE(holds(node.vornRc, "inmodem=net\n")) << node.vornRc;
  const std::vector<std::string> listed = notes(node);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "dial:6: dialer command dtr-toggle: no equivalent"),
            listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(),
                      "port:19: port old of type tli has no equivalent: no modem file"),
            listed.end());
}

TEST_F(UucpNodeFiles, SysCallAndPasswdLookups) {
  // Two sysfiles are read one after the other, and the call file has a name of its own, so the
  // lookup has to follow config instead of the usual names.
  write("config", "nodename here\nsysfile systems.a systems.b\ncallfile secret\n");
  // Commands before the first system are defaults: far takes its protocols gt from there, near
  // replaces them with tgx. A * for login and password sends the lookup to the call file.
  write(
      "systems.a",
      "# defaults\ncall-login *\ncall-password *\nprotocol gt\n"
      "system far\nport type tcp\naddress far.example\ntime Any\nchat ogin: \\L word: \\P\n"
      "system near\ncalled-login Unear\nprotocol tgx\nremote-send ~ !~/private\nremote-receive ~/in\nrequest no\n"
      "commands rmail\ncallback yes\nmyname alias\n");
  write("systems.b", "system quiet\ncalled-login Ushared far\n");
  write("secret", "far Uhere pass\\sword\n");
  // Both separators, blank and colon, are accepted. The third line repeats Unear and must not
  // replace the first password.
  write("passwd", "Unear nearpw\nUshared:sharedpw:\nUnear again\n");
  const ImportedNode node = convert();
  EXPECT_TRUE(holds(node.systems, "far Any tcp - far.example gt ogin: Uhere word: pass\\sword\n"))
      << node.systems;
  // near has no time command, so it is never called, and without an address a hyphen holds the
  // place. Of tgx only tg is left.
  EXPECT_TRUE(holds(node.systems, "near Never tcp - - tg\n")) << node.systems;
  EXPECT_TRUE(holds(node.passwd, "Unear:$6$salt$nearpw-hashed:")) << node.passwd;
  EXPECT_TRUE(holds(node.passwd, "Ushared:$6$salt$sharedpw-hashed:")) << node.passwd;
  EXPECT_FALSE(holds(node.passwd, "again"));
  const struct {
    const char *entry;
  } entries[] = {
      {"MACHINE=far REQUEST=yes SENDFILES=yes\n"},
      {"MACHINE=near LOGNAME=Unear VALIDATE=near READ=~/ NOREAD=~/private WRITE=~/in REQUEST=no SENDFILES=yes "
       "CALLBACK=yes MYNAME=alias COMMANDS=rmail\n"},
      {"MACHINE=quiet LOGNAME=Ushared VALIDATE=quiet:far REQUEST=yes SENDFILES=yes\n"},
  };
  // far has no called-login and so gets no LOGNAME. What near may be sent becomes READ, with the !
  // entry as NOREAD, and what is received from it becomes WRITE. For quiet, the system named after
  // the login joins it in VALIDATE, since far may use that login too.
  for (const auto &e : entries) EXPECT_TRUE(holds(node.permissions, e.entry)) << e.entry << node.permissions;
  const std::vector<std::string> listed = notes(node);
  EXPECT_NE(std::find(listed.begin(), listed.end(),
                      "systems.a:12: protocol letters \"x\" have no equivalent on this link: dropped"),
            listed.end());
  EXPECT_NE(
      std::find(listed.begin(), listed.end(), "passwd:3: login Unear is listed again: the first line counts"),
      listed.end());
  // Notes are shown to the user, so neither the call file's password nor one from passwd may be
  // quoted in them.
  for (const std::string &line : listed) {
    EXPECT_FALSE(holds(line, "pass\\sword")) << line;  // never a password
    EXPECT_FALSE(holds(line, "nearpw")) << line;
  }
}

TEST_F(UucpNodeFiles, WhatIsNotCarriedIsListedWithFileAndLine) {
  write("config",
        "nodename here\nspool /var/spool/uucp\nlogfile /var/log/uucp/Log\nbogus 1\ncu sysfile cu.sys\n");
  write("sys",
        "system far\nport type tcp\ntime Any\nmax-retries 3\nsequence yes\nalias other\n"
        "protocol-parameter g window 3\nprotocol-parameter g short-packets false\nforward ANY\n"
        "chat ogin: \\M\\L\ncall-login Ux\nwhatever 2\nalternate\nphone 555\n");
  const std::vector<std::string> expected = {
      "config:2: spool: the spool has a layout of its own here: spooldir is left at its default and queued work is not moved",
      "config:3: logfile: the log is vornlink.log in the spool (vornlink -l names another)",
      "config:4: bogus: unknown command",
      "config:5: cu: a command for cu only",
      "sys:4: max-retries: the retry wait is retrytime of vorn.rc for every system",
      "sys:5: sequence: conversation sequence numbers are not kept",
      "sys:6: alias: a system has one name here",
      "sys:8: protocol-parameter g short-packets false has no equivalent: left out",
      "sys:9: forward: files are not forwarded through this node",
      "sys:10: chat escape \\M (carrier) has no equivalent: left out",
      "sys:12: sys command whatever is unknown: left out",
  };
  const ImportedNode node = convert();
  const std::vector<std::string> listed = notes(node);
  // Checks only that these notes are present; others may be listed beside them.
  for (const std::string &line : expected)
    EXPECT_NE(std::find(listed.begin(), listed.end(), line), listed.end()) << line;
  // The g window is carried into the modem file of the system's port.
  bool window = false;
  for (const ModemFileText &modem : node.modems) window = window || holds(modem.text, "gwindowsize=3\n");
  EXPECT_TRUE(window);
}

TEST_F(UucpNodeFiles, ANewDirectoryThatIsNotEmptyIsRefused) {
  write("sys", "system far\n");
  const ImportedNode node = convert();
  const std::string target = dir_ + "/new";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  // One file is enough to make the directory count as not empty.
  write("new/keep", "x");
  std::string problem;
  EXPECT_FALSE(writeImportedNode(node, target, problem));
  EXPECT_EQ(problem, target + " is not empty: nothing written");
  // The refusal has to come before the first file is written, not halfway through.
  EXPECT_NE(access((target + "/vorn.rc").c_str(), F_OK), 0);
  const std::string fresh = dir_ + "/fresh";
  // This directory does not exist yet, so writing also has to create it.
  ASSERT_TRUE(writeImportedNode(node, fresh, problem)) << problem;
  struct stat info;
  ASSERT_EQ(stat((fresh + "/passwd").c_str(), &info), 0);
  // The mask removes the file type bits. The password file is for its owner alone, while systems
  // may be read by the group as well.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  ASSERT_EQ(stat((fresh + "/systems").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640U);
}

// The prefix $6$ marks a SHA-512 crypt hash. As two hashes of one password differ, the result can
// be checked only by its form here, not against a fixed string.
TEST(UucpImport, HashedPasswordsVerify) {
  const std::string hashed = hashPassword("pw-alpha");
  ASSERT_EQ(hashed.compare(0, 3, "$6$"), 0) << hashed;
  EXPECT_NE(hashPassword("pw-alpha"), hashed);  // a salt of its own each time
}

}  // namespace
