// Notices about jobs: a mail to the requester through the local mail
// program (the system configuration's "mailprogram", by default
// "/usr/sbin/sendmail -oi -t"), the message with its To, From and Subject
// headers on the program's standard input. The program is run directly,
// never through a shell.
#pragma once

#include <string>
#include <vector>

#include "exec/command_runner.h"
#include "exec/execute_file.h"

inline constexpr const char *DEFAULT_MAIL_PROGRAM = "/usr/sbin/sendmail -oi -t";

struct JobNotice {
  std::string to;       // the address
  std::string subject;  // "Execution failed" / "Execution succeeded"
  std::string body;
};

// Where notices about a job go: its R address, else the requesting user
// at the system the job came from ("system!user"); empty when there is no
// usable address.
std::string noticeAddress(const ExecuteFile &job, const std::string &system);

// What a notice says: the command, the system and user it ran for, how it
// ended and the first lines of its standard error (at most 20 lines, made
// printable). Nothing of the node's configuration is quoted.
std::string noticeBody(const ExecuteFile &job, const std::string &system, const std::string &id,
                       const std::string &result, const std::string &errors);

// The first lines of a text for a notice, each indented by four blanks,
// made printable (visibleText, a line's closing carriage return dropped)
// and cut after lineLength characters ("..."); a line "    ..." ends an
// excerpt that stops before the text does.
std::string noticeExcerpt(const std::string &text, size_t lines, size_t lineLength);

// The message as the mail program reads it: the headers, a blank line and
// the body. Header values lose every control character.
std::string noticeMessage(const JobNotice &notice);

// Hands the notice to the mail program; false, with the reason, when it
// could not be started or did not take the message.
bool sendNotice(const JobNotice &notice, std::string &problem);
