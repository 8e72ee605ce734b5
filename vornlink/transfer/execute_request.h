// The E command: a job whose one input is its standard input goes as a
// single request, the data with the command, and the receiver writes the
// execute file itself. Used when the handshake agreed on it (and on sizes:
// an E always carries its size).
#pragma once

#include <string>

struct Session;

// The sending side. The current work line is an S of a job's spooled data
// file; when the work file's next line sends that job's execute file and
// the job is one an E can carry (its only file is its standard input, no
// output, no status file, a command of plain words), that line is taken
// from the work file and the request goes as an E (xfer.execute). The work
// file is left where it was otherwise.
void takeUpExecute(Session &session);

// The E as it goes on the wire, for a file of the size.
std::string executeWireRequest(const Session &session, uint64_t size);

// The receiving side: the execute file for the E just received (its data
// stored as the E's destination), written into the spool beside the data
// under a name no other file has. False (logged) when it cannot be
// written.
bool writeExecuteFileOfE(Session &session);
