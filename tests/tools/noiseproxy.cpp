/*
 * Relays bytes both ways between two descriptors and damages them at random on the way. runProxy
 * polls both ends; readSome passes what arrives through the direction's own Filter into a queue,
 * and writeSome empties that queue towards the other end. The directions share no random state, so
 * traffic one way does not move the noise in the other. Where the noise falls depends on the seed,
 * the settings and the bytes' positions, not on how reads split the stream.
 */
#include "tools/noiseproxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>

#include "fdutil.h"

namespace noise {

Filter::Filter(const Settings &settings) : settings_(settings), state_(settings.seed), counts_() {
  double rate = settings.rate;
  // Written as a negation so that a NaN rate becomes 0 as well.
  if (!(rate > 0.0)) rate = 0.0;
  if (rate > 1.0) rate = 1.0;
  // Scales the rate to the range of next(): 0.25 becomes 2^62, which a quarter of the draws fall
  // below. A rate of 1 would give 2^64, which does not fit the type.
  threshold_ = rate >= 1.0 ? UINT64_MAX : static_cast<uint64_t>(std::ldexp(rate, 64));
  double dropRate = settings.dropRate;
  if (!(dropRate > 0.0)) dropRate = 0.0;
  if (dropRate > 1.0) dropRate = 1.0;
  dropThreshold_ = dropRate >= 1.0 ? UINT64_MAX : static_cast<uint64_t>(std::ldexp(dropRate, 64));
}

// splitmix64: small, fast and good enough for deciding where noise falls.
uint64_t Filter::next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void Filter::apply(const unsigned char *in, size_t count, std::vector<unsigned char> &out) {
  enum Op { FLIP, DROP, DUPLICATE, INSERT };
  Op ops[4];
  unsigned enabled = 0;
  if (settings_.flip) ops[enabled++] = FLIP;
  if (settings_.drop) ops[enabled++] = DROP;
  if (settings_.duplicate) ops[enabled++] = DUPLICATE;
  if (settings_.insert) ops[enabled++] = INSERT;
  for (size_t i = 0; i < count; ++i) {
    const unsigned char byte = in[i];
    ++counts_.bytes;
    // This loss is drawn separately and applies even when no operation is enabled. A zero
    // threshold uses up no draw.
    if (dropThreshold_ != 0 && next() < dropThreshold_) {
      ++counts_.dropped;
      continue;
    }
    if (enabled == 0 || threshold_ == 0 || next() >= threshold_) {
      out.push_back(byte);
      continue;
    }
    // One draw serves several choices: its remainder picks the operation, bits 8 to 10 the bit to
    // flip, bits 16 to 23 the inserted byte. With all four enabled, 0x0300 flips bit 3, so 0x41
    // becomes 0x49.
    const uint64_t draw = next();
    switch (ops[draw % enabled]) {
      case FLIP:
        ++counts_.flipped;
        out.push_back(static_cast<unsigned char>(byte ^ (1u << ((draw >> 8) % 8))));
        break;
      case DROP:
        ++counts_.dropped;
        break;
      case DUPLICATE:
        ++counts_.duplicated;
        out.push_back(byte);
        out.push_back(byte);
        break;
      case INSERT:
        ++counts_.inserted;
        out.push_back(static_cast<unsigned char>(draw >> 16));
        out.push_back(byte);
        break;
    }
  }
}

namespace {

// Checked before a read, so a queue can pass it by one read's output, at most 16384 bytes if all
// 8192 are doubled.
constexpr size_t QUEUE_LIMIT = 256 * 1024;

struct Direction {
  int from, to;
  Filter filter;
  std::vector<unsigned char> queue;
  size_t sent = 0;
  bool open = true;  // the source still sends
  bool pending() const { return sent < queue.size(); }
};

bool writeSome(Direction &d) {
  const ssize_t m = fdutil::writeNoSignal(d.to, d.queue.data() + d.sent, d.queue.size() - d.sent);
  if (m < 0) return errno == EAGAIN || errno == EINTR;
  d.sent += static_cast<size_t>(m);
  if (d.sent == d.queue.size()) {
    d.queue.clear();
    // Sent bytes are removed only in large blocks, so that not every partial write moves the rest
    // of the queue.
    d.sent = 0;
  } else if (d.sent > 65536) {
    d.queue.erase(d.queue.begin(), d.queue.begin() + static_cast<std::ptrdiff_t>(d.sent));
    d.sent = 0;
  }
  return true;
}

void readSome(Direction &d) {
  unsigned char buffer[8192];
  const ssize_t n = read(d.from, buffer, sizeof buffer);
  if (n > 0)
    d.filter.apply(buffer, static_cast<size_t>(n), d.queue);
  else if (n == 0 || (errno != EAGAIN && errno != EINTR))
    d.open = false;
}

}  // namespace

// Takes over both descriptors and closes them. Once one direction has finished, whatever is still
// queued in the other is discarded.
void runProxy(int a, int b, const Settings &aToB, const Settings &bToA, Counts *countsAToB,
              Counts *countsBToA) {
  fcntl(a, F_SETFL, fcntl(a, F_GETFL) | O_NONBLOCK);
  fcntl(b, F_SETFL, fcntl(b, F_GETFL) | O_NONBLOCK);
  Direction ab{a, b, Filter(aToB), {}, 0, true};
  Direction ba{b, a, Filter(bToA), {}, 0, true};
  for (;;) {
    // One end closed and its last bytes delivered: the conversation is over.
    if ((!ab.open && !ab.pending()) || (!ba.open && !ba.pending())) break;
    struct pollfd p[2] = {{a, 0, 0}, {b, 0, 0}};
    // A full queue stops reading from its source until the other end reads.
    const bool readA = ab.open && ab.queue.size() - ab.sent < QUEUE_LIMIT;
    const bool readB = ba.open && ba.queue.size() - ba.sent < QUEUE_LIMIT;
    if (readA) p[0].events |= POLLIN;
    // Room to write is asked for only while bytes are queued; otherwise poll() would return at
    // once, over and over.
    if (ba.pending()) p[0].events |= POLLOUT;
    if (readB) p[1].events |= POLLIN;
    if (ab.pending()) p[1].events |= POLLOUT;
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (readA && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) readSome(ab);
    if (readB && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) readSome(ba);
    if ((p[1].revents & POLLOUT) && !writeSome(ab)) break;
    if ((p[0].revents & POLLOUT) && !writeSome(ba)) break;
  }
  if (countsAToB != nullptr) *countsAToB = ab.filter.counts();
  if (countsBToA != nullptr) *countsBToA = ba.filter.counts();
  close(a);
  close(b);
}

}  // namespace noise
