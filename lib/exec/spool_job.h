// Writing a job into the queue of a system: its data files first, then the
// work file "C.<system><grade><seq>" whose lines send them. Every file is
// written under a private temporary name in the spool directory, synced,
// and moved to its spool name in one step without replacing anything, so
// that a daemon scanning the queue sees the whole job or none of it: the
// work file, which is all the daemon looks for, comes last. A job given up
// before its work file is written leaves nothing behind.
//
// vornq, vornx and vornexec (output sent back) all queue through here.
// Needs the configuration loaded (node: the spool directory, the name
// mapping).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// The data-file field of a send that the daemon reads from the local file
// itself, at the time of the call.
inline constexpr const char *DIRECT_DATA_NAME = "D.0";

// How a write into the spool failed, for the caller's exit code.
enum class SpoolFailure {
  none,
  temporary,     // no space, no quota, out of descriptors: later may work
  notPermitted,  // the spool cannot be written by this user
  inputOutput,   // any other error of the file system
  noFreeName,    // every spool name tried was taken
};

class SpoolJob {
 public:
  // system: the host table's name of the system the job is for; grade:
  // one of 0-9, A-Z, a-z.
  SpoolJob(std::string system, char grade);
  ~SpoolJob();  // removes every file written, unless the job was committed
  SpoolJob(const SpoolJob &) = delete;
  SpoolJob &operator=(const SpoolJob &) = delete;

  // A new data file with everything read from fd (to its end), or with the
  // text; its spool name is "D.<prefix><grade><seq>" (prefix: at most 8
  // characters, the system's name when empty). Returns the spool name, or
  // empty on failure (failure() and message() tell).
  std::string addData(int fd, const std::string &prefix = {});
  std::string addData(std::string_view text, const std::string &prefix = {});
  // A spool name "<kind>.<prefix><grade><seq>" of the job's sequence
  // without a file of its own: for a file sent in place (a name the other
  // system must not see for another job soon).
  std::string reserveName(char kind, const std::string &prefix = {});
  // A request line of the work file, without its newline.
  void addRequest(std::string line);
  // Writes the work file last; id becomes its name (the job's id, as
  // vornstat shows it). False on failure, with the data files removed.
  bool commit(std::string &id);

  SpoolFailure failure() const { return failure_; }
  const std::string &message() const { return message_; }
  // The spool names of the data files written so far.
  const std::vector<std::string> &dataFiles() const { return dataNames_; }

  // The mode of every file written: the daemon (the spool's owner) reads a
  // file that a program of the spool's group wrote for another user.
  static constexpr mode_t FILE_MODE = 0640;

 private:
  std::string writeTemp(int fd, std::string_view text);
  std::string place(const std::string &temp, char kind, const std::string &prefix);
  unsigned long nextSequence();
  std::string spoolName(char kind, const std::string &prefix, unsigned long sequence) const;
  static constexpr unsigned SEQUENCE_BLOCK = 8;
  void fail(int error, const std::string &what);

  std::string system_;
  char grade_;
  unsigned long sequence_ = 0;
  unsigned reserved_ = 0;  // numbers taken from the spool's sequence, not used yet
  std::vector<std::string> requests_;
  std::vector<std::string> dataNames_;
  std::vector<std::string> placedPaths_;  // local paths of the data files written
  bool committed_ = false;
  SpoolFailure failure_ = SpoolFailure::none;
  std::string message_;
};

// The failure an errno value stands for.
SpoolFailure spoolFailureOf(int error);
