// Execute files: what neighbours really send, the quoting of hostile words
// in both directions, the limits, binary junk, and what is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "exec/execute_file.h"

namespace {

using Words = std::vector<std::string>;

// Puts everything but the command into one line, so that a case can state all fields at once and a
// field filled by mistake shows up. The flags appear in the fixed order NZnBeE, whatever the order
// of lines in the file. A required file without a name reads "[D.a|]". The command is compared
// apart, as a list, because joining its words would hide where one ends.
std::string fields(const ExecuteFile &job) {
  std::string text = "user=" + job.user + " system=" + job.system + " input=" + job.input +
                     " output=" + job.output + " outputSystem=" + job.outputSystem +
                     " requester=" + job.requester + " status=" + job.statusFile + " flags=";
  if (job.noNotice) text += 'N';
  if (job.noticeOnFailure) text += 'Z';
  if (job.noticeOnSuccess) text += 'n';
  if (job.returnInput) text += 'B';
  if (job.shellRequested) text += 'e';
  if (job.execRequested) text += 'E';
  text += " required=";
  for (const ExecuteFile::Required &f : job.required) text += "[" + f.file + "|" + f.name + "]";
  return text;
}

// Some cases fix rules that are easy to break. A kind is the whole first word, so "UU" and "CC"
// are unknown kinds and not a user and a command. Q holds for the whole file even when it comes
// last: "r\157ot" in the first line becomes "root" (octal 157 is 111, an o) though Q follows the
// command. An F line without a file adds no entry to required.
TEST(ExecuteFileParse, ReadsWhatNeighboursSend) {
  struct Case {
    const char *what;
    std::string text;
    std::string fields;
    Words command;
  };
  const Case cases[] = {
      {"a mail job as the peer writes it",
       "U root dpeer\nF D.dpeerN0002\nI D.dpeerN0002\nN\nZ\nR alice@dpeer\nC rmail uucp\n",
       "user=root system=dpeer input=D.dpeerN0002 output= outputSystem= requester=alice@dpeer status= "
       "flags=NZ required=[D.dpeerN0002|]",
       {"rmail", "uucp"}},
      {"a news batch, with the name the command finds it under",
       "U news dpeer\nF D.dpeerN0003 batch.in\nI D.dpeerN0003\nC rnews\n",
       "user=news system=dpeer input=D.dpeerN0003 output= outputSystem= requester= status= flags= "
       "required=[D.dpeerN0003|batch.in]",
       {"rnews"}},
      {"every kind of line",
       "U bob far\nF D.a\nF D.b b\nI D.a\nO out.txt far\nR bob@far\nM S.status\nN\nZ\nn\nB\ne\nE\nC cmd x y\n",
       "user=bob system=far input=D.a output=out.txt outputSystem=far requester=bob@far status=S.status "
       "flags=NZnBeE required=[D.a|][D.b|b]",
       {"cmd", "x", "y"}},
      {"carriage returns, tabs, trailing blanks and no final newline",
       "U\troot  dpeer \r\nI D.x\r\nC  rmail\ta  b \r",
       "user=root system=dpeer input=D.x output= outputSystem= requester= status= flags= required=",
       {"rmail", "a", "b"}},
      {"comments, empty lines and unknown kinds are ignored",
       "# queued by hand\n\nU root dpeer\nJ what is this\nUU other user\nCC rm -rf /\nX\n#C rm -rf /\n"
       "C rmail a\n",
       "user=root system=dpeer input= output= outputSystem= requester= status= flags= required=",
       {"rmail", "a"}},
      {"kinds without their fields",
       "U\nF\nI\nO\nR\nM\nC rmail\n",
       "user= system= input= output= outputSystem= requester= status= flags= required=",
       {"rmail"}},
      {"without Q a backslash is an ordinary character",
       "U root dpeer\nC rmail a\\040b c\\\\d \\x\n",
       "user=root system=dpeer input= output= outputSystem= requester= status= flags= required=",
       {"rmail", "a\\040b", "c\\\\d", "\\x"}},
      {"with Q every field is unquoted, Q after C too",
       "U r\\157ot dpeer\nF D.a my\\040name\nR a\\040b\nC rmail a\\040b c\\\\d \\044(id)\nQ\n",
       "user=root system=dpeer input= output= outputSystem= requester=a b status= flags= "
       "required=[D.a|my name]",
       {"rmail", "a b", "c\\d", "$(id)"}},
      {"high bytes pass as they are",
       "U root dpeer\nC rmail J\xc3\xbcrgen \xff\n",
       "user=root system=dpeer input= output= outputSystem= requester= status= flags= required=",
       {"rmail", "J\xc3\xbcrgen", "\xff"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh job for each case, so that no field set by an earlier text can make a later one
    // pass.
    ExecuteFile job;
    std::string problem;
    ASSERT_TRUE(parseExecuteFile(c.text, job, problem)) << problem;
    EXPECT_EQ(fields(job), c.fields);
    EXPECT_EQ(job.command, c.command);
  }
}

// Texts with a NUL are built with '\0' or an explicit length, since a plain literal would end at
// that byte. The junk case expects 0x02 to be named although 0x7f comes first, so 0x7f is not
// among the refused bytes. Lines are counted from 1 and comments are checked as well. A second C
// line is refused even when it is empty.
TEST(ExecuteFileParse, RefusesWhatIsNoRequest) {
  struct Case {
    const char *what;
    std::string text;
    const char *problem;  // part of the reason given
  };
  const Case cases[] = {
      {"a NUL", std::string("U root dpeer\nC rmail a") + '\0' + "b\n", "line 2 holds the byte 0x00"},
      {"an escape", "U root dpeer\nC rmail \x1b[2J\n", "line 2 holds the byte 0x1b"},
      {"a byte 0x01 in a comment", "# \x01\nC rmail\n", "line 1 holds the byte 0x01"},
      {"a vertical tab", "C rmail\v\n", "holds the byte 0x0b"},
      {"binary junk",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0",
                   10),
       "holds the byte 0x02"},
      {"two command lines", "U root dpeer\nC rmail a\nC rm -rf /\n", "more than one command line"},
      {"two command lines, the second empty", "C rmail a\nC\n", "more than one command line"},
      {"no command line", "U root dpeer\nF D.a\nI D.a\n", "no command"},
      {"a command line without words", "U root dpeer\nC   \n", "no command"},
      {"an empty file", "", "no command"},
      {"only comments", "# C rmail\n#\n", "no command"},
      {"a backslash before a letter, quoted", "Q\nC rmail \\x41\n", "quoted wrongly"},
      {"a lone backslash at the end, quoted", "Q\nC rmail a\\\n", "quoted wrongly"},
      {"a cut octal escape, quoted", "Q\nC rmail \\04\n", "quoted wrongly"},
      {"an octal escape over 255, quoted", "Q\nC rmail \\400\n", "quoted wrongly"},
      {"a digit 8 in an escape, quoted", "Q\nC rmail \\018\n", "quoted wrongly"},
      {"a broken quote outside C, quoted", "Q\nU \\q dpeer\nC rmail\n", "quoted wrongly"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ExecuteFile job;
    std::string problem;
    EXPECT_FALSE(parseExecuteFile(c.text, job, problem));
    // Only a part of the reason is compared, so the wording around it may change, but the line
    // number and byte value given in the table may not.
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
  }
}

TEST(ExecuteFileParse, LineAndFileLimits) {
  // "C rmail " has 8 characters, so length is that of the whole line without its newline and must
  // be at least 8. For the limit of 32768 the word gets 32760 letters.
  const auto commandOf = [](size_t length) { return "C rmail " + std::string(length - 8, 'a') + "\n"; };
  struct Case {
    const char *what;
    std::string text;
    bool accepted;
    const char *problem;
  };
  // A file of exactly the limit: lines within the line limit.
  std::string full = "U root dpeer\n";
  // 1003 bytes with its mark, blank and newline, far below the line limit, so that only the file
  // limit can be at stake.
  const std::string filler = "# " + std::string(1000, 'f') + "\n";
  while (full.size() + filler.size() + 8 <= EXECUTE_FILE_LIMIT) full += filler;
  // The last comment fills the gap exactly: its mark and newline take 2 bytes and the command line
  // after it 8, hence the 10. The first line has 13 bytes and 261 fillers bring the text to
  // 261796, so 338 letters are left to add.
  full += "#" + std::string(EXECUTE_FILE_LIMIT - full.size() - 10, 'g') + "\n";
  full += "C rmail\n";
  // The line limit holds for comments and for a last line without a newline too. The megabyte of
  // junk breaks both limits, as it is a single line, and must be reported as too large a file.
  const Case cases[] = {
      {"a 10 KB command line", commandOf(10240), true, nullptr},
      {"a line of exactly the limit", commandOf(EXECUTE_LINE_LIMIT), true, nullptr},
      {"a line one over the limit", commandOf(EXECUTE_LINE_LIMIT + 1), false, "line 1 is longer than 32768"},
      {"an over-long comment", "# " + std::string(EXECUTE_LINE_LIMIT, 'x') + "\nC rmail\n", false,
       "line 1 is longer"},
      {"an over-long line without a newline", "C rmail\nU " + std::string(EXECUTE_LINE_LIMIT, 'u'), false,
       "line 2 is longer"},
      {"a file of exactly the limit", full, true, nullptr},
      {"a file one over the limit", full + "\n", false, "larger than 262144 bytes"},
      {"a megabyte of junk", std::string(1 << 20, 'j'), false, "larger than 262144 bytes"},
  };
  // Guards the arithmetic above: if the text missed the limit by a byte, the two cases built on it
  // would no longer test the boundary.
  ASSERT_EQ(full.size(), EXECUTE_FILE_LIMIT);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ExecuteFile job;
    std::string problem;
    EXPECT_EQ(parseExecuteFile(c.text, job, problem), c.accepted) << problem;
    if (c.problem != nullptr) {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
  }
}

TEST(ExecuteFileParse, ThousandsOfRequiredFilesKeepTheirOrder) {
  // How many files a job may need is the caller's limit, not the parser's.
  std::string text = "U news dpeer\n";
  // Each line has 15 bytes, so 8000 of them come to 120000 and the text stays well below the file
  // limit of 262144.
  for (int i = 0; i < 8000; ++i) {
    char line[40];
    snprintf(line, sizeof line, "F D.dpeerN%04d\n", i);
    text += line;
  }
  text += "C rnews\n";
  ExecuteFile job;
  std::string problem;
  ASSERT_TRUE(parseExecuteFile(text, job, problem)) << problem;
  ASSERT_EQ(job.required.size(), 8000U);
  EXPECT_EQ(job.required.front().file, "D.dpeerN0000");
  // The index equals the number in the name, so an entry from the middle shows a changed order
  // that the first and last alone could miss.
  EXPECT_EQ(job.required[4711].file, "D.dpeerN4711");
  EXPECT_EQ(job.required.back().file, "D.dpeerN7999");
}

// Words a requester may put in a command, and what quoting must carry.
const std::vector<std::string> &hostileWords() {
  // Shared by the round trip of single words and that of whole jobs, so a word added here is tried
  // in both. The word with a NUL needs its length given, or it would end after "nul". "C rm -rf
  // /\nC id" would add a command line if it were written as it is.
  static const std::vector<std::string> words = {
      "two words",
      "tab\there",
      "back\\slash",
      "\\\\",
      "\\040",
      "\\",
      "ctl\x01\x1f\x7f",
      "new\nline",
      "C rm -rf /\nC id",
      "cr\r",
      "$(id)",
      ";",
      "`id`",
      "a;b|c&d",
      "*",
      "'\"",
      "\xff\xfe\x80",
      " ",
      "-oQ/tmp",
      "~root",
      "x\\y\\",
      "\t\n\r\f\v",
      std::string("nul\0x", 5),
  };
  return words;
}

TEST(ExecuteFileQuoting, HostileWordsRoundTrip) {
  for (const std::string &word : hostileWords()) {
    SCOPED_TRACE(word);
    const std::string quoted = quoteArgument(word);
    // The characters are taken as unsigned, because a byte such as 0xff may be negative as a plain
    // char and would then fail the comparison with a blank.
    for (const unsigned char c : quoted) {
      EXPECT_GT(c, ' ') << "a blank or control character left in " << quoted;
      EXPECT_NE(c, 0x7f);
    }
    std::string back;
    ASSERT_TRUE(unquoteArgument(quoted, back)) << quoted;
    EXPECT_EQ(back, word);
  }
}

// An escape is a doubled backslash or exactly three octal digits up to 377. So "\0401" is a blank
// followed by a 1, "\400" would be 256 and is refused, and "\\040" gives the text \040, because
// the pair of backslashes is taken first and the digits are then ordinary.
TEST(ExecuteFileQuoting, UnquotingEscapes) {
  struct Case {
    std::string quoted;
    bool good;
    std::string plain;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"", true, ""},
      {"\\\\", true, "\\"},
      {"\\\\\\\\", true, "\\\\"},
      {"\\040", true, " "},
      {"\\0401", true, " 1"},
      {"\\000", true, std::string(1, '\0')},
      {"\\377", true, "\xff"},
      {"a\\012b", true, "a\nb"},
      {"\\\\040", true, "\\040"},
      {"\\", false, ""},
      {"a\\", false, ""},
      {"\\0", false, ""},
      {"\\04", false, ""},
      {"\\400", false, ""},
      {"\\777", false, ""},
      {"\\08", false, ""},
      {"\\n", false, ""},
      {"\\ ", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.quoted);
    std::string plain;
    EXPECT_EQ(unquoteArgument(c.quoted, plain), c.good);
    // The result is compared only for good input, so nothing is promised here about what plain
    // holds after a failure.
    if (c.good) {
      EXPECT_EQ(plain, c.plain);
    }
  }
}

TEST(ExecuteFileFormat, APlainJobIsWrittenAsNeighboursExpect) {
  ExecuteFile job;
  job.user = "root";
  job.system = "mynode";
  // One entry without a name and one with: the first must give an F line with the file alone,
  // without a trailing blank.
  job.required = {{"D.mynodeN0002", ""}, {"D.mynodeN0003", "list"}};
  job.input = "D.mynodeN0002";
  job.output = "out";
  job.outputSystem = "mynode";
  job.requester = "alice@mynode";
  job.noNotice = true;
  job.noticeOnFailure = true;
  job.command = {"rmail", "bob", "carol"};
  // The order of lines is fixed, and there is no Q line, since none of these fields needs quoting.
  // A plain job thus stays readable for a neighbour that does not know Q.
  EXPECT_EQ(formatExecuteFile(job),
            "U root mynode\nF D.mynodeN0002\nF D.mynodeN0003 list\nI D.mynodeN0002\nO out mynode\n"
            "R alice@mynode\nN\nZ\nC rmail bob carol\n");
}

TEST(ExecuteFileFormat, HostileFieldsComeBackWithoutAddingLines) {
  // The word is put into each free field at once, so a single place where it is written without
  // quoting breaks the line count or the comparison at the end.
  for (const std::string &word : hostileWords()) {
    SCOPED_TRACE(word);
    ExecuteFile job;
    job.user = word;
    job.system = "mynode";
    job.required = {{"D.mynodeN0002", word}};
    job.input = "D.mynodeN0002";
    job.output = word;
    job.outputSystem = word;
    job.requester = word;
    job.statusFile = word;
    job.noticeOnSuccess = true;
    job.returnInput = true;
    job.command = {"rmail", word, "last"};
    const std::string text = formatExecuteFile(job);
    // One line per field: U F I O R M n B C, and Q when quoted.
    size_t lines = 0;
    // Counting newlines finds a field that broke out of its line: the nine fields set above give
    // nine lines, and Q makes the tenth.
    for (const char c : text) lines += c == '\n' ? 1 : 0;
    const bool quoted = text.find("\nQ\n") != std::string::npos;
    EXPECT_EQ(lines, quoted ? 10U : 9U) << text;
    // These characters would split a field, end a line or be taken for an escape, so Q is required
    // for them. The length of 6 is given because the set ends with a NUL. For other words, such as
    // ";", either form is accepted.
    if (word.find_first_of(std::string(" \t\n\r\\\0", 6)) != std::string::npos) {
      EXPECT_TRUE(quoted) << text;
    }
    // The first "C rm" in the text must be the start of the last C line. A command line smuggled
    // in through an earlier field would move the first position, and one added after the real
    // command would move the last.
    EXPECT_EQ(text.find("C rm"), text.rfind("\nC ") + 1) << text;

    ExecuteFile back;
    std::string problem;
    // Reading the text back with the parser checks that both sides agree on the quoting, whichever
    // form was chosen for the word.
    ASSERT_TRUE(parseExecuteFile(text, back, problem)) << problem << "\n" << text;
    EXPECT_EQ(fields(back), fields(job));
    EXPECT_EQ(back.command, job.command);
  }
}

TEST(ExecuteFileFormat, CommandTextShowsControlCharacters) {
  ExecuteFile job;
  job.command = {"rmail", "a\nb", "x\x1b[2J", "tab\tthere"};
  const std::string text = commandText(job);
  // A control character is shown as ^ and the character 64 places higher: newline is 10 and
  // becomes ^J, tab is 9 and becomes ^I, escape is 27 and becomes ^[. The words are joined by
  // single blanks, so this text is for reading and cannot be split back into the command.
  EXPECT_EQ(text, "rmail a^Jb x^[[2J tab^Ithere");
  for (const unsigned char c : text) EXPECT_GE(c, ' ');
}

}  // namespace
