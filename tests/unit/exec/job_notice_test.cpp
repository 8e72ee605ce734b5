// Notices about jobs: where they go, what they say, headers a requester
// cannot add to, and handing them to a mail program (a script here).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "exec/job_notice.h"
#include "support/tables_support.h"

using namespace tables_test;
using test_files::readFile;

namespace {

// Splits at newlines without keeping them. A final newline adds no empty line, while empty lines
// in between are kept, so "a\n\nb\n" gives three lines.
std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The header lines of a message: up to the first empty line.
std::vector<std::string> headersOf(const std::string &message) {
  // The + 1 keeps the newline that ends the last header. If the message has no empty line, npos +
  // 1 wraps to 0 and the result is no headers at all, which fails a comparison instead of passing
  // the body off as headers.
  return linesOf(message.substr(0, message.find("\n\n") + 1));
}

// The tests set the mail program, command path, domain and mailbox in the shared node settings,
// then call the notice functions directly. Address, message and body are checked as text; sending
// is checked through a script that stores what it was given. As the node outlives a test, TearDown
// puts these settings back before the base class does its own part.
class JobNoticeTest : public TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    node.mailProgram = nullptr;
    node.commandPath = nullptr;
  }
  void TearDown() override {
    node.mailProgram = nullptr;
    node.commandPath = nullptr;
    node.domain = nullptr;
    node.mailbox = pooled("localuser");
    TablesTest::TearDown();
  }
  // A mail program that keeps its arguments, its PATH and the message.
  std::string mailer(const std::string &relative, const std::string &more = "") {
    // The extra commands come last, after the arguments, PATH and message are stored. A script
    // that is told to fail therefore still leaves proof that it ran.
    write(relative, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + path("args") + "'\necho \"$PATH\" > '" +
                        path("path") + "'\ncat > '" + path("message") + "'\n" + more + "\n");
    chmod(path(relative).c_str(), 0755);
    return path(relative);
  }
};

TEST_F(JobNoticeTest, WhereNoticesGo) {
  struct Case {
    const char *requester, *user;
    std::string address;
  };
  // Control characters are removed first, and only then is a leading dash looked for: "\x01-oi"
  // becomes "-oi" and is passed over. An address that is empty or could be read as an option gives
  // way to system!user, and if the user is no better the result is empty.
  const Case cases[] = {
      {"alice@dpeer", "root", "alice@dpeer"},
      {"", "root", "dpeer!root"},
      {"-oQ/tmp/x", "root", "dpeer!root"},
      {"\x01-oi", "root", "dpeer!root"},
      {"\r\n", "bob", "dpeer!bob"},
      {"a@b\r\nBcc: x", "root", "a@bBcc: x"},
      {"", "r\no\x1bot", "dpeer!root"},
      {"", "", ""},
      {"", "-f", ""},
      {"-x", "-f", ""},
      {"\n", "\r", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.requester) + " / " + c.user);
    ExecuteFile job;
    job.requester = c.requester;
    job.user = c.user;
    EXPECT_EQ(noticeAddress(job, "dpeer"), c.address);
  }
}

TEST_F(JobNoticeTest, NoHeaderCanBeAdded) {
  struct Case {
    const char *what;
    std::string to, subject;
    const char *mailbox, *domain;
    std::vector<std::string> headers;
  };
  // Control characters are dropped rather than replaced, so what follows a line break is joined to
  // the line before: "s\n\nBcc: y\nX: z" becomes "sBcc: yX: z". The text with a NUL is given its
  // length of 14, or it would end at the NUL.
  const Case cases[] = {
      {"plain",
       "alice@dpeer",
       "Execution failed",
       "uucp",
       nullptr,
       {"To: alice@dpeer", "From: UUCP execution <uucp>", "Subject: Execution failed",
        "Auto-Submitted: auto-generated"}},
      {"with the node's domain",
       "dpeer!root",
       "Execution succeeded",
       "uucp",
       "example.net",
       {"To: dpeer!root", "From: UUCP execution <uucp@example.net>", "Subject: Execution succeeded",
        "Auto-Submitted: auto-generated"}},
      {"a CR LF in the address",
       "a@b\r\nBcc: x",
       "s",
       "uucp",
       nullptr,
       {"To: a@bBcc: x", "From: UUCP execution <uucp>", "Subject: s", "Auto-Submitted: auto-generated"}},
      {"an LF and an empty line in the subject",
       "a@b",
       "s\n\nBcc: y\nX: z",
       "uucp",
       nullptr,
       {"To: a@b", "From: UUCP execution <uucp>", "Subject: sBcc: yX: z", "Auto-Submitted: auto-generated"}},
      {"a lone CR, a NUL, a tab and a DEL",
       std::string("a@b\rCc: c\0d\te\x7f", 14),
       "s",
       "uucp",
       nullptr,
       {"To: a@bCc: cde", "From: UUCP execution <uucp>", "Subject: s", "Auto-Submitted: auto-generated"}},
      {"in the configured names",
       "a@b",
       "s",
       "uucp\nBcc: z",
       "x\r\nBcc: w",
       {"To: a@b", "From: UUCP execution <uucpBcc: z@xBcc: w>", "Subject: s",
        "Auto-Submitted: auto-generated"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    node.mailbox = pooled(c.mailbox);
    // Without a domain the From address is the bare mailbox, with no @ after it.
    node.domain = c.domain != nullptr ? pooled(c.domain) : nullptr;
    const JobNotice notice{c.to, c.subject, "Bcc: in the body is only text\nsecond line"};
    const std::string message = noticeMessage(notice);
    // The whole list is compared, so one header too many fails just as a changed one does.
    EXPECT_EQ(headersOf(message), c.headers) << message;
    // The body may contain a line that looks like a header, because it comes after the empty line.
    // Its missing final newline is added.
    EXPECT_EQ(message.substr(message.find("\n\n") + 2), "Bcc: in the body is only text\nsecond line\n");
  }
}

TEST_F(JobNoticeTest, WhatANoticeSays) {
  ExecuteFile job;
  // In the body control characters are shown and not dropped as in headers: the escape character
  // becomes ^[, the carriage return ^M and the bell ^G, so the reader can see they were there.
  job.user = "root\x1b[2J";
  job.command = {"rmail", "bob\r", "carol"};
  std::string errors;
  for (int i = 1; i <= 3; ++i) errors += "error " + std::to_string(i) + "\n";
  const std::string body = noticeBody(job, "dpeer", "C.dpeerN0001\x07", "exit status 75", errors);
  EXPECT_EQ(body,
            "Your execution request C.dpeerN0001^G from dpeer (user root^[[2J)\n\n"
            "    rmail bob^M carol\n\n"
            "exit status 75\n\n"
            "The first lines of its standard error:\n\n"
            "    error 1\n    error 2\n    error 3\n");

  const std::string quiet = noticeBody(job, "dpeer", "C.dpeerN0001", "exit status 1", "");
  // With nothing on standard error the heading is left out too, instead of standing above an empty
  // list.
  EXPECT_EQ(quiet.find("standard error"), std::string::npos) << quiet;
}

TEST_F(JobNoticeTest, StandardErrorIsShownInPart) {
  const auto numbered = [](int count, bool finalNewline) {
    std::string text;
    for (int i = 1; i <= count; ++i)
      text += "line " + std::to_string(i) + (i < count || finalNewline ? "\n" : "");
    return text;
  };
  struct Case {
    const char *what;
    std::string errors;
    size_t shown;  // lines of standard error in the body
    bool more;     // the "..." that says there was more
    std::string last;
  };
  // The limit is 20 lines, and 20 are shown whole with or without a final newline. The 21st is
  // replaced by a line of "...". A single line is cut after 200 characters, with the dots on that
  // same line, so it does not count as an extra one.
  const Case cases[] = {
      {"one line without a newline", "only", 1, false, "    only"},
      {"20 lines", numbered(20, true), 20, false, "    line 20"},
      {"20 lines, the last without a newline", numbered(20, false), 20, false, "    line 20"},
      {"21 lines", numbered(21, true), 20, true, "    ..."},
      {"5000 lines", numbered(5000, true), 20, true, "    ..."},
      {"a long line", std::string(500, 'x') + "\n", 1, false, "    " + std::string(200, 'x') + "..."},
      {"control characters", "\x1b]0;title\x07\rBcc: x\n", 1, false, "    ^[]0;title^G^MBcc: x"},
      {"empty lines count", "\n\n\nlast\n", 4, false, "    last"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ExecuteFile job;
    job.user = "root";
    job.command = {"rmail", "bob"};
    const std::string body = noticeBody(job, "dpeer", "C.dpeerN0001", "exit status 1", c.errors);
    // Taken as unsigned so that bytes from 0x80 up compare as large values and fail the test,
    // whether or not plain char is signed.
    for (const unsigned char ch : body) EXPECT_TRUE(ch == '\n' || (ch >= ' ' && ch < 0x7f)) << int(ch);
    const std::string marker = "The first lines of its standard error:\n\n";
    const size_t at = body.find(marker);
    ASSERT_NE(at, std::string::npos) << body;
    // Takes everything to the end of the body, so the check also requires standard error to be the
    // last part of it.
    const std::vector<std::string> lines = linesOf(body.substr(at + marker.size()));
    EXPECT_EQ(lines.size(), c.shown + (c.more ? 1 : 0)) << body;
    // back() on an empty vector is undefined, so the test has to stop here first.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last);
  }
}

TEST_F(JobNoticeTest, TheMailProgramGetsTheMessage) {
  // The setting holds a whole command line: the path and then its arguments, split at blanks.
  node.mailProgram = pooled(mailer("bin/mail") + " -oi -t");
  node.commandPath = pooled(path("bin") + ":/usr/bin:/bin");
  const JobNotice notice{"alice@dpeer\r\nBcc: victim@x", "Execution failed", "The body.\n"};
  std::string problem;
  ASSERT_TRUE(sendNotice(notice, problem)) << problem;
  // The recipient is not among the arguments. With -t, sendmail-like programs read it from the
  // headers, which is why no header may be added through the address.
  EXPECT_EQ(readFile(path("args")), "-oi\n-t\n");
  EXPECT_EQ(readFile(path("path")), path("bin") + ":/usr/bin:/bin\n");
  const std::string message = readFile(path("message"));
  EXPECT_EQ(message, noticeMessage(notice));
  // The text "Bcc:" is still there inside the To line, so the check is that no header begins with
  // it.
  for (const std::string &header : headersOf(message)) EXPECT_NE(header.rfind("Bcc:", 0), 0U) << header;

  // A program whose path holds a blank, quoted.
  const std::string spaced = mailer("my mail/send");
  // Without the quotes the path would be split at its blank and "my" taken for the last part of
  // the program's name.
  node.mailProgram = pooled("'" + spaced + "' -t");
  ASSERT_TRUE(sendNotice(notice, problem)) << problem;
  EXPECT_EQ(readFile(path("args")), "-t\n");
  EXPECT_EQ(readFile(path("message")), noticeMessage(notice));
}

TEST_F(JobNoticeTest, NoticesThatCannotBeSent) {
  const std::string failing =
      mailer("bin/failing", "echo 'mail queue full' >&2\necho second line >&2\nexit 75");
  // A working program for the first two rows, so that it is the address and not the program that
  // keeps the notice from being sent.
  mailer("bin/mail");
  struct Case {
    const char *what;
    std::string program, to;
    std::string problem;
    bool runs;  // the program was run
  };
  // For a failing program the problem gives its path, its status and the first line of its
  // standard error, which tells more than the status alone.
  const Case cases[] = {
      {"no address", path("bin/mail"), "", "no address to send a notice to", false},
      {"an address of control characters only", path("bin/mail"), "\r\n", "no address", false},
      {"a relative program", "bin/mail -t", "a@b", "is not given by its absolute path", false},
      {"a bare program name", "sendmail -oi -t", "a@b", "is not given by its absolute path", false},
      {"only blanks", "   ", "a@b", "is not given by its absolute path", false},
      {"a program that fails", failing + " -t", "a@b", failing + " exit status 75: mail queue full", true},
      {"a program that is missing", path("bin/none") + " -t", "a@b", "could not be started", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Removed in each round, so that finding the file afterwards means this row's program ran and
    // not an earlier one.
    std::remove(path("message").c_str());
    node.mailProgram = pooled(c.program);
    std::string problem;
    EXPECT_FALSE(sendNotice(JobNotice{c.to, "Execution failed", "body\n"}, problem));
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    EXPECT_EQ(std::filesystem::exists(path("message")), c.runs);
  }
}

}  // namespace
