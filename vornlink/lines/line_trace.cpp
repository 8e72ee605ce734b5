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

// Each successful call needs an off() before the next, since a trace that is still open ends in
// BUGOUT.
bool LineTrace::on(const char *port, bool network) {
  if (!enabled_) return false;
  network_ = network;
  const std::string name = Normalize("LineData.Log");
  if (stream_ != nullptr) {
    printmsg(0, "traceOn: Trace file %s already open!", name.c_str());
    BUGOUT();
  }
  // The trace holds the raw line, passwords included: keep it private.
  FilePtr file = openFile(name.c_str(), "ab", OPEN_NOFOLLOW | OPEN_PRIVATE);
  if (!file) {
    PRINTERR(name.c_str());
    printmsg(0, "Unable to open trace file, tracing disabled");
    enabled_ = false;
    return false;
  }
  // A creation mode affects new files only; this also narrows the permissions of a log left by an
  // earlier run.
  fchmod(fileno(file.get()), 0600);
  // Static, so the warning appears once per process however often lines are opened.
  static bool warned = false;
  if (!warned) {
    warned = true;
    printmsg(0, "traceOn: %s holds the raw bytes of the line, passwords and other secrets included",
             name.c_str());
  }
  // From here the trace owns the stream, and off() closes it.
  stream_ = file.release();
  fprintf(stream_, "Trace begins for port %s at %s", port, asctimeLocal(time(nullptr)).c_str());
  printmsg(4, "Tracing communications port %s in file %s", port, name.c_str());
  last_ = Direction::none;
  return true;
}

void LineTrace::data(const char *data, unsigned count, bool written) {
  if (!enabled_ || count == 0 || stream_ == nullptr) return;
  printmsg(network_ ? 4 : 15, "traceData: %u bytes %s %p", count, written ? "written from" : "read into",
           static_cast<const void *>(data));
  const Direction direction = written ? Direction::write : Direction::read;
  // Two reads followed by a write give one "Read:" heading and one "Write:" heading. The first
  // bytes after on() get a heading too, as last_ is then none.
  if (direction != last_) {
    fputs(written ? "\nWrite: " : "\nRead:  ", stream_);
    last_ = direction;
  }
  fwrite(data, 1, count, stream_);
}

// Does nothing without an open trace. Tracing stays enabled, so a later on() appends to the same
// file.
void LineTrace::off() {
  if (stream_ == nullptr) return;
  fprintf(stream_, "\nTrace complete at %s", asctimeLocal(time(nullptr)).c_str());
  fclose(stream_);
  stream_ = nullptr;
}
