// Dialing and answering: the calling side dials the system of the current
// SYSTEMS line and runs its login script; the answering side waits for a
// caller; both hang up through modemshutdown.
#pragma once

#include <ctime>

#include "lines/line.h"

// Calling: dials the system of the current SYSTEMS line (systemFields) and
// runs its login script. 'K' logged in, 'P' failed, 'B' invalid speed. A
// failure sets currentHost's status.
char callup();
// Opens the port (or the network address) and dials. True when connected.
bool dial(const char *number, BPS speed);
// Answering: waits for a call until the exit time and answers it. 'I'
// answered, 'T' the exit time has passed, 'S' the port was lent out,
// 'B' no call or answering failed.
char callin(time_t exitTime);
// Takes over a line that is already connected (handle -1: none). 'J'.
char callconnected(BPS speed, int handle);
// Hangs up and closes the line; gives a borrowed port back.
void modemshutdown();
// Follows the speed the modem reports after its connect message.
void autobaud(BPS speed);

// True after dial opened the port (it was borrowed from a waiting daemon).
extern bool portBorrowed;
