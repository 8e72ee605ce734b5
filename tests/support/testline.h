// Test lines for the protocols: communications suites that tests install
// on the test line, line().
//
// - The descriptor line works on any file descriptor (one end of a
//   socketpair, a pty master or slave) with poll() and a 4096-byte
//   read-ahead buffer, like the real drivers.
// - The scripted line holds the bytes a test queued for reading, records
//   every byte written, and runs on a fake clock: a read that cannot be
//   satisfied advances the clock by its timeout instead of waiting. A peer
//   callback sees every write and may queue answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "session/session.h"

namespace testline {

// The test program's port (its line and modem file values) and one
// conversation on it, whose protocol context the protocol tests drive. The
// helpers here install their suites on that line.
Modem &modem();
Session &session();
Line &line();
ModemSettings &settings();
ProtocolContext &protocol();
// The modem option "carrierdetect" on the test line.
void setCarrierDetect(bool on);

// ---- descriptor line ----

// Installs the descriptor line over fd as the test line's suite, with the
// suite's network flag as given and fd as the line's handle. The line counts
// as carrying a carrier until a read sees end of file or a hang-up.
void useDescriptor(int fd, bool network = true);
bool descriptorHungUp();
bool flowControlOn();  // last setflowcontrol value (the line itself ignores it)

// Two connected descriptors: a socketpair (closed on exec), or a pty pair in
// raw mode (first the master, then the slave). Both are blocking.
enum class Transport { socketpair, pty };
const char *transportName(Transport transport);
bool makeLine(Transport transport, int *first, int *second);

// ---- scripted line with fake clock ----

struct Script {
  std::vector<unsigned char> input;   // bytes still to be read
  size_t inputRead = 0;               // how many of them were read
  std::vector<unsigned char> output;  // everything written
  time_t now = 1'000'000;             // the fake clock
  int writeLimit = -1;                // when >= 0, writes beyond it come up short
  bool carrier = true;
  unsigned reads = 0, timeouts = 0;
  // Called after every write with the bytes just written.
  std::function<void(const unsigned char *data, size_t count)> onWrite;
  // Called when a read finds too few bytes, before the clock moves.
  std::function<void()> onIdle;

  void queue(const std::vector<unsigned char> &bytes);
  void queue(const std::string &text);
  size_t pending() const { return input.size() - inputRead; }
  // Returns and clears the output, after the line has let go of what it
  // held back.
  std::vector<unsigned char> takeOutput();
};

// Installs a fresh scripted line as the test line's suite and the fake
// clock as the protocol context's clock (and a sleep that only advances it).
Script &useScript(bool network = false);
Script &script();

}  // namespace testline
