/*
 * Turns times into text, in local time except for one UTC form, and unpacks DOS date and time
 * words. Only shortDate keeps state between calls: the last minute and its text, changed under
 * cacheLock.
 */
#include "support/dates.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex cacheLock;
// No time from 0 up gives minute -2, so the first such call formats.
time_t cachedMinute = -2;
std::string cachedText;
unsigned long formats = 0;
}  // namespace

std::string shortDate(time_t t) {
  if (t == 0) return "  (never)  ";
  if (t == -1) return " (missing) ";
  std::lock_guard<std::mutex> guard(cacheLock);
  // The text shows no seconds, so times 60 to 119 share minute 1 and one formatting.
  if (t / 60 != cachedMinute) {
    struct tm local;
    localtime_r(&t, &local);
    char text[32];
    strftime(text, sizeof text, "%m/%d-%H:%M", &local);
    cachedText = text;
    cachedMinute = t / 60;
    ++formats;
  }
  return cachedText;
}

unsigned long shortDateFormats() { return formats; }

std::string minuteDate(time_t t, const char *none) {
  if (t <= 0) return none;
  struct tm local;
  localtime_r(&t, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

std::string rfc822Date() { return rfc822Date(time(nullptr)); }

std::string rfc822Date(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S", &local);
  // The zone offset keeps its minutes (+0530 for a half-hour zone).
  const long offset = local.tm_gmtoff / 60;
  // The sign is split off first: -210 minutes gives 3 and 30, printed as -0330.
  const long magnitude = offset < 0 ? -offset : offset;
  char zone[40];
  snprintf(zone, sizeof zone, " %c%02ld%02ld", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return std::string(text) + zone;
}

namespace {
std::string asctimeText(const struct tm &fields) {
  char text[64];
  // The fallback keeps the newline that asctime text ends with.
  if (asctime_r(&fields, text) == nullptr) return "?\n";
  return text;
}
}  // namespace

std::string asctimeLocal(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  return asctimeText(local);
}

std::string asctimeUtc(time_t t) {
  struct tm utc;
  gmtime_r(&t, &utc);
  return asctimeText(utc);
}

time_t dosTimeToTime(unsigned short date, unsigned short time) {
  struct tm t = {};
  t.tm_sec = (time & 0x1F) * 2;
  t.tm_min = (time >> 5) & 0x3F;
  t.tm_hour = (time >> 11) & 0x1F;
  t.tm_mday = date & 0x1F;
  t.tm_mon = ((date >> 5) & 0x0F) - 1;
  // DOS counts years from 1980, tm_year from 1900: 45 becomes 125, the year 2025.
  t.tm_year = (date >> 9) + 80;
  // With -1, mktime itself decides whether summer time applied.
  t.tm_isdst = -1;
  return mktime(&t);
}
