// Line noise for protocol tests: a filter that damages a byte stream at a
// set rate (flipping a bit, dropping, duplicating, or inserting a byte), and
// a proxy that forwards between two descriptors through one filter per
// direction. The damage is a function of the byte stream and the seed only,
// so a run is reproducible from its seed whatever the timing of the reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace noise {

struct Settings {
  double rate = 0.0;  // chance that a byte is damaged, 0 to 1
  uint64_t seed = 1;
  bool flip = true;
  bool drop = true;
  bool duplicate = true;
  bool insert = true;
  // A further chance per byte, drawn on its own, that the byte is lost
  // (a line that drops bytes as well as damaging them); 0 draws nothing.
  double dropRate = 0.0;
};

struct Counts {
  uint64_t bytes = 0;
  uint64_t flipped = 0;
  uint64_t dropped = 0;
  uint64_t duplicated = 0;
  uint64_t inserted = 0;
  uint64_t damaged() const { return flipped + dropped + duplicated + inserted; }
};

class Filter {
 public:
  explicit Filter(const Settings &settings);
  // Appends the damaged form of the bytes to out.
  void apply(const unsigned char *in, size_t count, std::vector<unsigned char> &out);
  const Counts &counts() const { return counts_; }

 private:
  uint64_t next();
  Settings settings_;
  uint64_t state_;
  uint64_t threshold_;      // a draw below it damages the byte
  uint64_t dropThreshold_;  // a draw below it drops the byte (dropRate)
  Counts counts_;
};

// Forwards bytes between a and b (both are made non-blocking) until one end
// closes and what it sent has been delivered; then closes both. Counts, when
// given, receive the damage done in each direction.
void runProxy(int a, int b, const Settings &aToB, const Settings &bToA, Counts *countsAToB = nullptr,
              Counts *countsBToA = nullptr);

}  // namespace noise
