// Helpers of the transfer tests: nodes with their own configuration,
// spool, public directory and PERMISSIONS in a private directory; the
// queueing command run for a node; and conversations between two nodes,
// each end a forked process running the dispatcher over a socketpair or a
// pty pair, directly or through a proxy that adds noise, cuts or stalls
// the line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "session/session.h"
#include "tools/noiseproxy.h"
#include "support/file_support.h"
#include "support/testline.h"

namespace xfer_test {

using test_files::readFile;
using test_files::writeFile;
void writeBytes(const std::string &path, const std::vector<unsigned char> &bytes);
std::vector<unsigned char> readBytes(const std::string &path);
bool exists(const std::string &path);
// Regular files below a directory (recursively), as paths relative to it.
std::vector<std::string> filesBelow(const std::string &directory);
// Files named vorn*.tmp below a directory: unfinished received files.
std::vector<std::string> tempFilesBelow(const std::string &directory);
size_t countOf(const std::string &text, const std::string &what);

// What an end reports when its conversation is over.
struct EndResult {
  bool reported = false;
  uint32_t filesSent = 0, filesReceived = 0, bytesSent = 0, bytesReceived = 0;
  int status = -1;  // HostStatusCode of the peer's entry
};

// One node: <base>/<name> with vorn.rc, user.rc, systems, passwd, permissn,
// spool/, pub/, data/ (local files), recv/ (local receiving directory).
class Node {
 public:
  Node(const std::string &base, const std::string &name, const std::string &peer);

  // Rewrites the configuration. permissions replaces the default entry for
  // the peer (MACHINE=peer LOGNAME=Upeer, READ and WRITE of pub, data and
  // recv, REQUEST=yes SENDFILES=yes); config adds lines to vorn.rc.
  void configure(const std::string &permissions = "", const std::string &config = "");

  std::string path(const std::string &relative) const { return root + "/" + relative; }
  // Runs the queueing command for this node; returns its exit code, its
  // output in output when given.
  int queue(const std::vector<std::string> &arguments, std::string *output = nullptr) const;
  // Writes a work file with these lines for the peer; returns its path.
  std::string queueLines(const std::string &workName, const std::string &lines) const;
  // Places a spool data file for the peer under its mapped name.
  std::string spoolData(const std::string &dataName, const std::vector<unsigned char> &bytes) const;
  // Where a spool file of the peer's (a data or execute file) lies here.
  std::string spooled(const std::string &name) const;
  // The work files queued for the peer.
  std::vector<std::string> workFiles() const;
  std::string log() const { return readFile(path("log.txt")); }
  std::string syslog() const { return readFile(path("spool/syslog")); }
  EndResult result() const;

  std::string root, name, peer;
  std::string systemsLine;     // default "<peer> Any tcp - localhost gGftev"
  bool anonymousPeer = false;  // answering: the caller is "*anonymous"
  bool multitask = false;      // "multitask" option on
  bool syslogOn = true;        // "syslog" option on
  char firstGrade = 'C';
  int debug = 5;
  int32_t transferBuffer = 4096;
};

// In this process: loads the node's configuration, tables and modem
// values as an end does (log to the node's log file, standard error to
// its stderr.txt, working directory its spool) and identifies the peer.
// The session is the one the handshake and login would leave.
bool loadNodeHere(const Node &end, bool caller, Session &session);

struct Conversation {
  char letter = 't';
  testline::Transport transport = testline::Transport::socketpair;
  char callerGrade = 'z';
  char answerGrade = 'z';
  int limitSeconds = 60;
  bool fileDigests = false;      // both ends follow each file with its digest, as agreed in a handshake
  bool checkedSegments = false;  // g segments carry their own check, as agreed in a handshake
  unsigned features = 0;         // the conversation features both ends agreed (session/features.h)
  int gPacketTimeout = 0;        // the g family's packet timeout in seconds (0: the default)
  // Through a proxy (socketpairs on both sides):
  const noise::Settings *noiseToAnswerer = nullptr;  // damage toward the answerer
  const noise::Settings *noiseToCaller = nullptr;    // damage toward the caller (with noiseToAnswerer)
  long cutAfter = -1;                                // forward this many bytes in one direction, then...
  bool cutToCaller = false;  // ...of the direction toward the caller (else toward the answerer)
  bool stall = false;        // ...stop forwarding but keep the line (else close it)
  // Called every few milliseconds while the ends run.
  std::function<void(pid_t caller, pid_t answerer)> watch;
};

struct Outcome {
  int callerExit = -1, answererExit = -1;  // -1: killed at the limit
  bool finished() const { return callerExit == 0 && answererExit == 0; }
};

// Runs process(true, ...) on the caller and process(false, ...) on the
// answerer with the protocol installed directly (no handshake).
Outcome converse(const Node &caller, const Node &answerer, const Conversation &how);

// A master that speaks the protocol itself: sends each command and
// expects the reply (an empty expectation reads a reply and ignores it).
struct Exchange {
  Exchange(std::string sendText, std::string expectText, std::string dataText = {}, std::string after = {})
      : send(std::move(sendText)),
        expect(std::move(expectText)),
        data(std::move(dataText)),
        afterData(std::move(after)) {}
  std::string send;
  std::string expect;
  // With data: after a reply that begins with the expected one, the data
  // goes as the file (ending with the end of file), and the answer to it
  // must be afterData.
  std::string data;
  std::string afterData;
};
// Runs the answerer against the scripted master; returns true when every
// reply was as expected (failures in *why).
// features: what the handshake agreed, for the answerer.
bool scriptedMaster(const Node &answerer, char letter, const std::vector<Exchange> &script, std::string *why,
                    unsigned features = 0);

}  // namespace xfer_test
