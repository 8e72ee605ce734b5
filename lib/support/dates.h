// Dates for logs and messages.
#pragma once

#include <ctime>
#include <string>

// "%m/%d-%H:%M" of a calendar time (11 characters); 0 and -1 give the
// fixed texts "  (never)  " and " (missing) ". Formats at most once a minute.
std::string shortDate(time_t t);
unsigned long shortDateFormats();  // how often it formatted (tests)
// "%Y-%m-%d %H:%M" of a calendar time in local time; none (0 or less)
// gives the text given.
std::string minuteDate(time_t t, const char *none);
// The current local time as "Day, dd Mon yyyy hh:mm:ss +hhmm".
std::string rfc822Date();
// The same of a given calendar time.
std::string rfc822Date(time_t t);
// A calendar time in the C library's asctime form (local time, with its
// trailing newline).
std::string asctimeLocal(time_t t);
// The same in UTC.
std::string asctimeUtc(time_t t);
time_t dosTimeToTime(unsigned short date, unsigned short time);
