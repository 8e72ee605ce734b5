// The clock setter for a dial-up time service. Everything on the line goes
// through the modem's line and its chat-script matcher (waitstr); the clock
// through the system clock interface.
#include "clock/time_service.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "log/fatal.h"
#include "lines/line.h"
#include "support/dates.h"
#include "log/log.h"
#include "support/console.h"
#include "modem/chat_script.h"
#include "modem/dialing.h"
#include "support/system_clock.h"

namespace {

// One time line as the service sends it. '#' a digit, '+' a sign, '*' the
// on-time marker ('*' or '#'); every other character stands for itself.
constexpr char lineTemplate[] = "\r\n##### ##-##-## ##:##:## ## # +.# ###.# UTC(NIST) *";
constexpr int LINE_LENGTH = sizeof lineTemplate - 1;  // 52
static_assert(LINE_LENGTH == 52);

constexpr int ATTEMPTS = 11;
constexpr int HEADER_TIMEOUT = 10;         // seconds to wait for "MJD"
constexpr unsigned CHARACTER_TIMEOUT = 2;  // seconds per character of a line
constexpr unsigned RESYNC_TIMEOUT = 1;     // seconds per character while resynchronising
constexpr int RESYNC_LIMIT = 54;           // characters read at most while resynchronising

// Before this (26 December 1994, 00:00 UTC) a line reading midnight is a
// line of zeros rather than a time.
constexpr time_t EARLIEST_TIME = 788400000;
constexpr long MJD_OF_1970 = 40587;  // modified Julian day of 1 January 1970
constexpr time_t SECONDS_PER_DAY = 86400;

char syncMark;  // '#' once a good line ended with '#'

bool accepts(char expected, char c) {
  switch (expected) {
    case '#':
      return isdigit(static_cast<unsigned char>(c)) != 0;
    case '+':
      return c == '+' || c == '-';
    case '*':
      if (c == '#') {
        syncMark = '#';
        return true;
      }
      return c == '*';
    case '?':
      return true;
    default:
      return c == expected;
  }
}

// Reads one line into buffer (LINE_LENGTH + 1 bytes), echoing every
// character, until a column fails the template. Returns the number of
// columns that passed (LINE_LENGTH for a good line), or -1 on a timeout.
int readLine(Line &line, char *buffer) {
  for (int column = 0; column < LINE_LENGTH; ++column) {
    char c;
    if (line.read(&c, 1, CHARACTER_TIMEOUT) < 1) {
      printmsg(0, "nbstime: Timeout reading character");
      return -1;
    }
    line.write(&c, 1);
    buffer[column] = c;
    buffer[column + 1] = '\0';
    if (!accepts(lineTemplate[column], c)) return column;
  }
  return LINE_LENGTH;
}

// After a bad line: reads (and echoes) up to the next on-time marker, so
// that the next line is read from its beginning. The marker may already be
// '#' when the line went bad after the service compensated the delay.
void resynchronise(Line &line) {
  for (int count = 0; count < RESYNC_LIMIT; ++count) {
    char c;
    if (line.read(&c, 1, RESYNC_TIMEOUT) < 1) return;
    line.write(&c, 1);
    if (c == '*' || c == '#') return;
  }
}

// Whether daylight saving time is in effect by the service's code: 0 no,
// 50 yes, 51 the day it begins (at 2 a.m. local standard time), 1 the day
// it ends (at 1 a.m.); other codes count the days to a change.
bool daylightSaving(int code, int hour) {
  const long local = hour - timezone / 3600;
  switch (code) {
    case 0:
      return false;
    case 50:
      return true;
    case 51:
      return local >= 2;
    case 1:
      return local < 1;
    default:
      return code <= 50;
  }
}

time_t readClock() {
  time_t now;
  const int rc = readSystemClock(&now);
  if (rc != 0) {
    printmsg(0, "Return code from DosGetDateTime %d", rc);
    BUGOUT();
  }
  return now;
}

// Sets the system clock to t (UTC). The daylight-saving flag only goes
// into the log.
void setClock(time_t t, bool daylightSavingTime) {
  const time_t was = readClock();
  struct tm old;
  localtime_r(&was, &old);
  const int zone = static_cast<int>(timezone / 60);
  printmsg(3, "Local time: %02d/%02d/%02d %02d:%02d:%02d tz %d, weekday %d DST %d", old.tm_year + 1900,
           old.tm_mon + 1, old.tm_mday, old.tm_hour, old.tm_min, old.tm_sec, zone, old.tm_wday, old.tm_isdst);

  struct tm now;
  localtime_r(&t, &now);
  printmsg(3, "NIST time: %02d/%02d/%02d %02d:%02d:%02d tz %d, weekday %d DST %d", now.tm_year + 1900,
           now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, zone, now.tm_wday,
           daylightSavingTime ? 1 : 0);

  const int rc = setSystemClock(t);
  if (rc != 0) {
    REPORT_API_ERROR("clock_settime", rc);
    BUGOUT();
  }
}

}  // namespace

bool nbstime(Modem &modem) {
  setWindowTitle("Determining current time");
  tzset();

  if (modem.chat.waitstr("MJD", HEADER_TIMEOUT, nullptr) != 1) {
    printmsg(0, "nbstime: Did not find NIST literal in data from remote");
    return false;
  }

  char buffer[LINE_LENGTH + 1] = {};
  int attempts = ATTEMPTS;
  int errors = 0;
  bool firstError = true;  // the service is usually joined in mid-line
  syncMark = '?';

  while (syncMark != '#') {
    if (attempts-- <= 0 || terminateProcessing) break;
    const int column = readLine(modem.line, buffer);
    if (column < 0) return false;
    if (buffer[0] == '\0') continue;
    if (column == LINE_LENGTH) continue;  // good; the next one unless it ended with '#'
    if (firstError) {
      firstError = false;
    } else {
      ++errors;
      if (debugLevel > 2) printmsg(3, "nbstime: Buffer error at column %d: \"%s\"", column, buffer);
    }
    resynchronise(modem.line);
    buffer[0] = '\0';
  }

  if (buffer[0] == '\0') {
    printmsg(0, "nbstime: Buffer reads failed with %d errors%s", errors,
             debugLevel < 3 ? ", rerun with debug -x 3 for details" : "");
    return false;
  }

  const time_t now = readClock();

  // The date comes from the modified Julian day; the two-digit year, the
  // month and the day must agree with it.
  long mjd = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, code = 0;
  const bool scanned = sscanf(buffer, "%ld %d-%d-%d %d:%d:%d %d ", &mjd, &year, &month, &day, &hour, &minute,
                              &second, &code) == 8;

  struct tm broken = {};
  const time_t midnight = (mjd - MJD_OF_1970) * SECONDS_PER_DAY;
  gmtime_r(&midnight, &broken);
  const bool dateAgrees =
      scanned && broken.tm_year % 100 == year && broken.tm_mon + 1 == month && broken.tm_mday == day;
  broken.tm_hour = hour;
  broken.tm_min = minute;
  broken.tm_sec = second;
  broken.tm_isdst = 0;
  const time_t t = timegm(&broken);

  if (t < EARLIEST_TIME && hour == 0 && minute == 0 && second == 0) {
    printmsg(0, "nbstime: Time warp error (%.24s), clock not set", asctimeUtc(t).c_str());
    return false;
  }
  if (!dateAgrees || hour > 23 || minute > 59 || second > 60) {
    printmsg(0, "nbstime: Date and time do not agree with MJD (%.23s), clock not set", buffer + 2);
    return false;
  }

  const bool daylightSavingTime = daylightSaving(code, hour);
  if (debugLevel > 2)
    printmsg(3, "%02d/%02d/%02d %02d:%02d:%02d %02d %c translates to %ld or %.24s", year, month, day, hour,
             minute, second, code, syncMark, static_cast<long>(t), asctimeUtc(t).c_str());

  setClock(t, daylightSavingTime);

  printmsg(3, "nbstime: \"%s\"", buffer + 2);

  if (now > t)
    printmsg(1, "nbstime: Local system clock was %ld seconds fast.", static_cast<long>(now - t));
  else if (now < t)
    printmsg(1, "nbstime: Local system clock was %ld seconds slow.", static_cast<long>(t - now));
  else
    printmsg(1, "nbstime: Local system clock was already correct.");

  if (syncMark == '#') printmsg(1, "Note: Modem was able to synchronize with NIST.");

  printmsg(0, "nbstime: New system time is %s", rfc822Date(t).c_str());
  return true;
}
