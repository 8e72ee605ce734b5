// The stream-line engine shared by the named-pipe and TCP suites: a
// connected socket, and on the answering side the server it came from.
#pragma once

#include <string>

#include "ipc/local_sockets.h"
#include "lines/line.h"

// The run's statistics of a stream line: calls, and the waits that really
// happened (a wait is one poll() that had to block for data or for room).
struct StreamStats {
  unsigned long reads = 0;
  unsigned long readWaits = 0;
  unsigned long long readWaitMs = 0;
  unsigned long writes = 0;
  unsigned long writeWaits = 0;
  unsigned long long writeWaitMs = 0;
  unsigned long systemReads = 0;  // read() calls on the socket
  unsigned long quickAcks = 0;    // immediate acknowledgements asked for, before waits
};

// One byte stream line: a connected socket, and on the answering side the
// server it came from. The named-pipe and TCP suites each keep one.
struct StreamLine {
  StreamLine(char prefixLetter, const char *kindName, const char *breakMessage)
      : prefix(prefixLetter), kind(kindName), breakText(breakMessage) {}
  // Message names: the driver's prefix letter ('p', 't') and what the line is.
  char prefix;
  const char *kind;       // "pipe", "socket"
  const char *breakText;  // the message of a break request
  int fd = -1;
  // A descriptor written to instead of fd (a pipe pair: the program
  // suite's child, or an answering side on standard input and output);
  // -1: fd is written.
  int outFd = -1;
  SocketServer server;
  bool passive = false;
  bool connected = false;
  bool adopted = false;     // fd came from sethandle
  bool peerClosed = false;  // end of data seen on this connection
  // fd is a TCP socket (found when the line opens or a caller is answered):
  // each wait for data asks for an immediate acknowledgement first.
  bool tcp = false;
  BPS speed = 0;
  bool userAbortReported = false;
  StreamStats stats;
};

int streamOpened(Line &line, StreamLine &stream, const char *traceName, BPS speed, bool passive);
// The calling side's open: fd is the connection made to name (-1, errno set,
// when it failed).
int streamCalled(Line &line, StreamLine &stream, int fd, const char *name, BPS speed);
bool streamWaitConnect(Line &line, StreamLine &stream, unsigned timeout);
unsigned streamRead(Line &line, StreamLine &stream, char *buffer, unsigned wanted, unsigned timeout);
int streamWrite(Line &line, StreamLine &stream, const char *data, unsigned count);
void streamHangup(Line &line, StreamLine &stream);
// The end of a call: shuts the sending side down and reads (and drops)
// what still comes until the far end closes too, at most ms milliseconds.
void streamDrain(Line &line, StreamLine &stream, unsigned ms);
void streamClose(Line &line, StreamLine &stream);
