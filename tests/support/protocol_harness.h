// Two ends of a protocol conversation, each in its own process over a real
// line (socketpair or pty), optionally through the noise proxy. Used by the
// protocol tests and the protocol benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocols/g_protocol.h"
#include "modem/modem_file.h"
#include "tools/noiseproxy.h"
#include "support/testline.h"

namespace harness {

// The packet sizes, windows and timeouts a modem file without numeric
// keywords gives.
inline void setPacketDefaults(ModemSettings &m = testline::settings()) {
  m.gPacketSize = 64;
  m.GPacketSize = 512;
  m.vPacketSize = 1024;
  m.gWindowSize = m.GWindowSize = m.vWindowSize = 0;
  m.gPacketTimeout = 10;
  m.maxErr = 10;
  m.fPacketSize = 1024;
  m.fPacketTimeout = 20;
  m.fStartDelay = -1;
  m.tPacketTimeout = 60;
  m.ePacketTimeout = 60;
}

// The packet defaults, and the carrier test switched on so that an end
// notices when the other has gone.
void setModemDefaults();

// Deterministic contents: file bytes (all 256 values) and message text
// (printable characters only).
std::vector<unsigned char> fileBytes(uint64_t seed, size_t size);
std::string messageText(uint64_t seed, size_t size);

struct Step {
  enum class Kind { message, file } kind;
  bool fromMaster;
  size_t size;
  uint64_t seed;
};

struct Plan {
  char letter;
  std::vector<Step> steps;
};

// What one end reports back to the test.
struct EndReport {
  int status;         // 0 when every step passed
  char failure[240];  // the first failure
  GStats g;           // the g protocol's counters
  uint32_t errors;    // conversation's errors and packets
  uint32_t packets;
  unsigned fileResends;        // eofpkt asked for the file again (sending side)
  unsigned fileRestarts;       // getpkt started a file again (receiving side)
  unsigned undetectedPackets;  // damaged packets that passed the g checksum
  unsigned sendPacket;         // packet sizes after openpk
  unsigned receivePacket;
  unsigned window;
};

// Runs one end of the plan over the test line.
EndReport runEnd(const Plan &plan, bool master);

struct PairOutcome {
  bool finished = false;  // both ends ended within the limit
  int masterExit = -1, slaveExit = -1;
  EndReport master{}, slave{};
  noise::Counts toSlave, toMaster;
  double wallSeconds = 0;
  double cpuSeconds = 0;  // user and system time of the ends
};

// Runs the plan with the master on one end of the line and the slave on the
// other, each in a forked process. With noise settings both directions pass
// through the noise proxy (a third process) over socketpairs. Every child is
// killed by its process id when the limit passes.
PairOutcome runPair(const Plan &plan, testline::Transport transport, int limitSeconds,
                    const noise::Settings *toSlave = nullptr, const noise::Settings *toMaster = nullptr);

}  // namespace harness
