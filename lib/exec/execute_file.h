// Execute files ("X." files): a neighbour's request to run a command here,
// or ours to run one there. One request per line, the first character the
// line's kind:
//
//   U user system     who asked, and from where (a claim only: the job's
//                     system is the spool directory it arrived in)
//   F file [name]     a file that must be here before the job may run; with
//                     a name, the command finds it under that name
//   I file            standard input (none: /dev/null)
//   O file [system]   standard output: a file here, or sent to the system
//   R address         where notices go (default: user at the system)
//   C command args    the command and its arguments
//   N  Z  n  B        no notice / notice on failure / notice on success too
//                     / return the input with a failure notice
//   e  E              the requester asked for a shell / for exec (a command
//                     always runs without a shell here)
//   M file            a status file on the requesting system
//   Q                 every argument is backslash-quoted ("\\", "\ooo")
//
// Lines of other kinds, and lines starting with '#', are ignored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The longest line read, and the largest execute file: a command line for
// a message to many recipients fits; anything longer is no request.
inline constexpr size_t EXECUTE_LINE_LIMIT = 32768;
inline constexpr size_t EXECUTE_FILE_LIMIT = 262144;

struct ExecuteFile {
  struct Required {
    std::string file;  // the spool name, as sent (D.alphaN0004)
    std::string name;  // the name the command sees it under; empty: none
  };
  std::string user, system;          // U
  std::vector<Required> required;    // F, in order
  std::string input;                 // I; empty: none
  std::string output, outputSystem;  // O; empty: none
  std::string requester;             // R; empty: none
  std::string statusFile;            // M; empty: none
  std::vector<std::string> command;  // C: the command, then its arguments
  bool noNotice = false;             // N
  bool noticeOnFailure = false;      // Z
  bool noticeOnSuccess = false;      // n
  bool returnInput = false;          // B
  bool shellRequested = false;       // e
  bool execRequested = false;        // E
};

// Reads an execute file. False, with the reason in problem, for text that
// is no request: a NUL or other binary byte, a line over the limit, a
// file over the limit, a broken quote, more than one C line, or no
// command at all.
bool parseExecuteFile(std::string_view text, ExecuteFile &out, std::string &problem);

// Writes one, in the order U, F, I, O, R, M, notices, C (a "Q" line and
// quoted arguments when any argument holds white space, a backslash or a
// control character).
std::string formatExecuteFile(const ExecuteFile &job);

// Backslash quoting of one argument ("\\" and "\ooo" for white space and
// control characters), and its reverse; unquoting fails on a backslash
// followed by anything else.
std::string quoteArgument(std::string_view word);
bool unquoteArgument(std::string_view word, std::string &out);

// The command line as shown in logs and listings: the words, separated by
// blanks, with control characters made visible.
std::string commandText(const ExecuteFile &job);
