// The line trace (option -t): the raw bytes read and written, in
// "LineData.Log", with a heading for each change of direction.
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "log/fatal.h"
#include "files/files.h"
#include "lines/line.h"
#include "log/log.h"
#include "support/dates.h"

bool traceEnabled = false;

namespace {

FILE *traceStream = nullptr;
enum class Direction { none, read, write } lastDirection = Direction::none;

}  // namespace

bool traceOn(const char *port) {
  if (!traceEnabled) return false;
  const std::string name = Normalize("LineData.Log");
  if (traceStream != nullptr) {
    printmsg(0, "traceOn: Trace file %s already open!", name.c_str());
    BUGOUT();
  }
  // The trace holds the raw line, passwords included: keep it private.
  FilePtr file = openFile(name.c_str(), "ab", OPEN_NOFOLLOW | OPEN_PRIVATE);
  if (!file) {
    PRINTERR(name.c_str());
    printmsg(0, "Unable to open trace file, tracing disabled");
    traceEnabled = false;
    return false;
  }
  fchmod(fileno(file.get()), 0600);
  static bool warned = false;
  if (!warned) {
    warned = true;
    printmsg(0, "traceOn: %s holds the raw bytes of the line, passwords and other secrets included",
             name.c_str());
  }
  traceStream = file.release();
  fprintf(traceStream, "Trace begins for port %s at %s", port, asctimeLocal(time(nullptr)).c_str());
  printmsg(4, "Tracing communications port %s in file %s", port, name.c_str());
  lastDirection = Direction::none;
  return true;
}

void traceData(const char *data, unsigned count, bool written) {
  if (!traceEnabled || count == 0 || traceStream == nullptr) return;
  printmsg(suiteIsNetwork() ? 4 : 15, "traceData: %u bytes %s %p", count,
           written ? "written from" : "read into", static_cast<const void *>(data));
  const Direction direction = written ? Direction::write : Direction::read;
  if (direction != lastDirection) {
    fputs(written ? "\nWrite: " : "\nRead:  ", traceStream);
    lastDirection = direction;
  }
  fwrite(data, 1, count, traceStream);
}

void traceOff() {
  if (traceStream == nullptr) return;
  fprintf(traceStream, "\nTrace complete at %s", asctimeLocal(time(nullptr)).c_str());
  fclose(traceStream);
  traceStream = nullptr;
}
