// The clock setter: reads a dial-up time service's time lines on the open
// connection, echoing every character so that the service can measure and
// advance for the line delay, and sets the system clock from them.
//
// The service first sends a header naming its columns ("MJD ..."), then one
// line a second, 52 characters:
//   "\r\n##### ##-##-## ##:##:## ## # +.# ###.# UTC(NIST) *"
// modified Julian day, year-month-day, UTC time, daylight-saving code,
// leap-second flag, UT1 correction, delay advance in milliseconds, and the
// on-time marker, which becomes '#' once the service has compensated the
// delay.
#pragma once

struct Modem;

// Sets the clock (through setSystemClock, sysclock.h) from the service on
// the modem's line. True when the clock was set; false after a
// level-0 message (no header, a character timeout, too many bad lines, an
// implausible or inconsistent time), with the clock untouched. Failing to
// read or set the clock is fatal.
bool nbstime(Modem &modem);
