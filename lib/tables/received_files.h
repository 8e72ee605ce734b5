// What the receiving side remembers of files a system sent, between
// conversations, in <spool>/.received/<system (8)>/, one record per file
// named by the sender's temporary name (the TEMP field of its S or E):
//
//   partial    a transfer that broke off: its file is kept where it was
//              being written, so that the next offer of the same file goes
//              on from there (restart)
//   delivered  a file received whose acknowledgement may not have reached
//              the sender (the conversation ended before the sender's next
//              command): offered again, it is answered "already received"
//
// Records are bounded in age and, for partial files, in number; a partial
// file goes with its record. Needs the configuration (node).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <vector>

struct ReceivedRecord {
  enum class Kind { partial, delivered };
  Kind kind = Kind::partial;
  std::string temp;         // the sender's temporary name: the key
  std::string destination;  // as the sender asked for it
  std::string directory;    // partial: the directory the file lies in
  std::string leaf;         // partial: its name there
  uint64_t size = 0;        // the size the sender announced; 0 when none
  time_t when = 0;          // when the record was written
};

// Whether a temporary name can key a record: a name of one component that
// names one file only ("D.0", the name of every file sent from where it
// lies, names none).
bool recordableTemp(const std::string &temp);

// The record of the system's file of that temporary name; false when none.
bool findReceivedRecord(const std::string &system, const std::string &temp, ReceivedRecord &out);
// Writes (or replaces) a record; false when it could not be written.
bool writeReceivedRecord(const std::string &system, const ReceivedRecord &record);
// Forgets a record (its file stays: the caller decides about it).
void removeReceivedRecord(const std::string &system, const std::string &temp);

// Removes the system's records older than maxAge seconds, and the oldest
// partial files beyond the most kept, each partial file with its record.
// Returns how many went.
size_t pruneReceivedRecords(const std::string &system, time_t maxAge, size_t most);

// The partial files every record names (full paths): the clean-up of stale
// temporary files leaves them alone.
std::set<std::string> partialFiles();

// How long records are kept, and how many partial files of one system.
inline constexpr time_t RECEIVED_RECORD_AGE = time_t{7} * 86400;
inline constexpr size_t PARTIAL_FILES_KEPT = 16;
