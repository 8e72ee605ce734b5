// File transfer: the per-file command dialogue of a conversation on both
// sides. The master sends one request at a time (S send a file, R fetch a
// file, H offer to hang up), the slave answers, the file data flows through
// the current protocol's packets and the receiver confirms the copy.
//
// Every step returns the dispatcher's next state (session/states.h). The sending side lives in
// send_steps.cpp, the receiving side in receive_steps.cpp and the helpers
// both use in transfer_state.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "files/dir_fd.h"
#include "files/files.h"
#include "support/crc64.h"
#include "tables/permissions.h"
#include "tables/received_files.h"
#include "session/states.h"
#include "transfer/requests.h"

struct Session;

// ---- steps of the master role and of sending (send_steps.cpp) ----

ConversationState beginMaster(Session &session);        // a: open the protocol as master
ConversationState newrequest(Session &session);         // e: read the next line of the work file
ConversationState ssfile(Session &session);             // f: offer a file to the remote
ConversationState srfile(Session &session);             // g: fetch a file from the remote
ConversationState sdata(Session &session);              // h: send the next buffer of the file
ConversationState seof(Session &session, bool master);  // i: finish a sent file
ConversationState sbreak(Session &session);             // k: offer to hang up
ConversationState beginSlave(Session &session);         // m: open the protocol as slave
ConversationState schkdir(Session &session, bool caller, char grade);  // s: the master offered to hang up
ConversationState endTransfer(Session &session);                       // v: shut the protocol down

// ---- steps of the slave role and of receiving (receive_steps.cpp) ----

ConversationState rheader(Session &session);  // n: wait for the master's command
ConversationState rsfile(Session &session);   // o: serve a fetch request
ConversationState rrfile(Session &session);   // p: accept an offered file
ConversationState rdata(Session &session);    // q: receive file data
ConversationState reof(Session &session);     // r: finish a received file

// ---- helpers shared by both halves ----

// Logs and writes one command through the protocol; counts it as sent.
bool sendCommand(Session &session, const char *text);
// Reads one command into the transfer buffer; counts it as received.
bool readCommand(Session &session);
// Reads up to size bytes of the current file; -1 on a read error.
long bufill(Session &session, char *buffer, size_t size);
// Writes to the current file; returns the count written.
size_t bufwrite(Session &session, const char *data, size_t length);
// Sizes the transfer buffer and starts a new hundred of syslog sequence
// numbers; called by beginMaster and beginSlave after the protocol opened.
void initTransfer(Session &session);
// The connection was lost (dispatcher state t): closes the current file
// and removes an unfinished received file, so that no partial file is left
// (with restart agreed it is kept for the next offer, privately); a file
// received whose CY the sender may not have had is remembered.
void lostTransfer(Session &session);
// At the end of any conversation: remembers such a file as lostTransfer does.
void keepPendingAck(Session &session);
// Starts a conversation's bookkeeping: forgets the work files kept back by
// a failed copy in an earlier conversation, and removes the temporary
// files that no running process holds from the spool directory and the
// public directory tree (files/stale_temps.h): what a daemon that died
// left behind.
void beginConversation(Session &session);

// ---- transfer state shared by the sending and receiving steps ----

struct TransferState {
  std::vector<char> buffer;  // commands, replies and file data
  // The current file's stdio buffer (see bufferStream); declared before
  // the file so that it outlives the file's close.
  std::unique_ptr<char[]> streamBuffer;
  FilePtr file;           // the current file (at most one)
  uint64_t fileSize = 0;  // its size when sending
  long byteCount = 0;     // data bytes read or written so far
  Crc64 digest;           // of the data bytes so far, kept while digests are agreed
  std::string line;       // the request as read or received
  Request request;
  std::string logUser;       // the requesting user, 19 characters at most
  std::string logName;       // the file name the transfer log shows
  struct timespec start {};  // when the request was read
  long pid = 0;
  long sequence = 0;  // transfer-log sequence number

  // A received file goes to a temporary file in the directory that will
  // hold it (the spool directory for spool files) and is renamed into
  // place when complete. An ordinary file's directory is held open from
  // the permission check on (targetDir): the temporary file is created,
  // renamed and removed relative to it.
  bool tempInUse = false;
  std::string tempName;  // shown in messages; the full name for spool files
  std::string target;
  PermittedDirectory targetDir;  // fd invalid for spool files
  std::string tempLeaf;          // the temporary file's name in targetDir
  // A second descriptor of the temporary file, taken when the file is
  // closed: it keeps the file's lock (files/stale_temps.h) until the file
  // is renamed into place or removed, so that another daemon's clean-up
  // never takes a complete file waiting for its digest or its rename.
  UniqueFd tempHold;
  bool keepOthers = false;  // the name was changed to be stored: replace no file
  // An offered file: the name the sender asked for, in its terms (a
  // directory's with the file's own name added), and the name it was
  // stored under when that differs (told to the sender, see reof).
  std::string wantedName;
  std::string storedAs;
  uint64_t receiveLimit = 0;    // the largest file accepted, in bytes
  uint64_t keepFree = 0;        // bytes a received file must leave free ("freespace", with sizes agreed)
  uint64_t checkedSpaceAt = 0;  // bytes of the current file when the free space was last looked at
  int resends = 0;              // times the current file was asked for again
  // The current received file was given up while its data came (no space
  // left for it): the rest of its data is read and dropped, its end
  // answered "CN".
  bool dataDropped = false;
  // Restart: the received file's partial record is written (a transfer
  // that breaks off keeps its file), and where its data started (a file
  // taken up again); sending, where the receiver asked the data to start.
  bool partialRecorded = false;
  bool tempPrivate = false;  // a public file's temporary file is 0600 until stored
  uint64_t resumedAt = 0;
  uint64_t sentFrom = 0;
  bool sentWholeAgain = false;  // a file taken up and refused went again from its start
  // The last file received whose CY the sender may not have had (no
  // command of its own since): remembered if the conversation ends now.
  bool ackPending = false;
  ReceivedRecord pendingAck;

  // A job's data file sent with its execute file as one E (both queued as
  // S lines; transfer/execute_request.h): the work file's line that sends
  // the execute file (empty for a plain S), its spooled copy, and the E's
  // options, requester and command.
  struct ExecuteRequest {
    std::string workLine;
    std::string dataFile;
    std::string options;
    std::string notify;
    std::string command;
  } execute;

  // Lines of the current work file kept back after a failed copy, and the
  // work files rewritten with them in this conversation.
  std::vector<std::string> keptLines;
  std::set<std::string> keptFiles;
};

// Opens an exclusively created temporary file in the directory (O_EXCL,
// no link followed), with the permissions mode less the umask, held under
// an flock for as long as it is open (files/stale_temps.h). Sets name;
// nullptr with errno set on failure.
FilePtr openTempIn(const std::string &directory, unsigned mode, std::string &name);
// The same in a directory held open; leaf is the file's name in it.
FilePtr openTempAt(const PermittedDirectory &directory, unsigned mode, std::string &leaf);
// Opens the file leaf of the directory for reading; it must be a regular
// file (no link followed, no device or pipe). nullptr with errno set.
FilePtr openReadableAt(const PermittedDirectory &directory, struct stat &info);
// Moves the finished temporary file into place. With keepOthers no file is
// replaced: a name that is taken gets a number ("name-1.ext", ...) and
// target and targetDir.leaf tell where it went. False with errno set.
bool storeReceivedFile(Session &session);
// The work file's owner may read the file (info) and search its
// directories (chain), or write and search the directory (chain) when
// info is null. Logged at level 0 when not; true without a work file.
bool ownerMayAccess(Session &session, const char *what, const std::string &name, const struct stat *info,
                    const std::vector<struct stat> &chain);
// The largest number of times one file may be asked for again.
inline constexpr int MAX_RESENDS_PER_FILE = 10;
// Closes the current file; true when everything written reached the file
// (flushed, synced when written, closed without error). A temporary file
// stays locked through tempHold until it is stored or discarded.
bool closeTransferFile(Session &session, bool written);
// Removes the unfinished received file, if any, and forgets it.
void discardTempFile(Session &session);
// Records the start of a request.
void startRequest(Session &session);
// The bytes of the current file that crossed the line: with a restart the
// part the receiver kept did not.
inline long movedBytes(const TransferState &xfer) {
  return xfer.byteCount - static_cast<long>(xfer.resumedAt + xfer.sentFrom);
}
// The file data starts again from its first byte (a new file, or the
// whole file asked for again): the count and the digest start over.
void restartFileData(TransferState &xfer);

// The end-of-file digest message: when the handshake agreed on file
// digests, the sender follows every file's end with it and the receiver
// takes the file only when it matches the data it received.
// Formats the message for a digest value into text (DIGEST_MESSAGE_SIZE).
inline constexpr size_t DIGEST_MESSAGE_SIZE = 32;
void formatDigestMessage(uint64_t value, char *text);
// Reads a digest message; false when the text is not one.
bool parseDigestMessage(const char *text, uint64_t &value);
// A request of the current work file that could not be completed stays
// queued: the work file is rewritten with it (send_steps.cpp).
void keepCurrentRequest(Session &session);
// After "CY " between this package's nodes: the name a file or a job was
// stored under when not the one asked for ("CY stored as ~/in/f-1.txt").
inline constexpr const char *STORED_AS = "stored as ";
// The remote system's name for messages.
const char *remote(const Session &session);
// Gives the current file (xfer.file) its large stdio buffer, so that its
// data is read and written in large blocks; false on failure.
bool bufferStream(TransferState &xfer);
// The size of an open file, 0 when it cannot be examined.
uint64_t sizeOf(FILE *file);
