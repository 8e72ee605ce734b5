// Protocol throughput: one file from one end to the other, each end in its
// own process, over a pty pair and over a socketpair. Prints MB/s and the CPU
// time of both ends per MB.
//
//   bench_protocols [megabytes]   (default 16; g with 64-byte packets moves a quarter)
//   bench_protocols --checksum    (the g checksum alone: MiB/s at 64, 1024, 4096 bytes)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "support/testline.h"
#include "protocols/protocol.h"
#include "modem/modem_file.h"
#include "support/protocol_harness.h"
#include "protocols/g_protocol.h"

namespace {

struct Row {
  const char *name;
  char letter;
  int16_t gPacketSize;
  unsigned divisor;  // slower protocols move less
};

const Row rows[] = {
    {"g 64x7", 'g', 64, 4}, {"G 512x7", 'G', 0, 1}, {"g 1024x7", 'g', 1024, 1},
    {"f", 'f', 0, 2},       {"t", 't', 0, 1},       {"e", 'e', 0, 1},
};

// The g checksum over segments of one size, starting at each of eight
// alignments in turn; the best of five rounds of 256 MiB, in MiB/s.
double checksumRate(const std::vector<unsigned char> &data, unsigned size) {
  const unsigned segments = (256u << 20) / size;
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    unsigned folded = 0;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < segments; ++i) folded += gchecksum(data.data() + (i & 7), size);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    // Keeps the calls: the sums feed a value that is printed if impossible.
    if (folded == 1) printf("%u\n", folded);
    const double rate = static_cast<double>(segments) * size / (1024 * 1024) / spent.count();
    if (rate > best) best = rate;
  }
  return best;
}

int checksumBench() {
  std::mt19937 random(42);
  std::vector<unsigned char> data(4096 + 8);
  for (unsigned char &c : data) c = static_cast<unsigned char>(random());
  printf("%-14s %8s %10s\n", "g checksum", "bytes", "MiB/s");
  for (unsigned size : {64u, 1024u, 4096u}) printf("%-14s %8u %10.1f\n", "", size, checksumRate(data, size));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "--checksum") == 0) return checksumBench();
  const double megabytes = argc > 1 ? atof(argv[1]) : 16.0;
  if (!(megabytes > 0)) {
    fprintf(stderr, "usage: %s [megabytes]\n", argv[0]);
    return 4;
  }
  printf("%-10s %-11s %8s %9s %9s %12s\n", "protocol", "line", "MB", "seconds", "MB/s", "CPU s/MB");
  int failures = 0;
  for (const Row &row : rows) {
    for (testline::Transport transport : {testline::Transport::pty, testline::Transport::socketpair}) {
      harness::setModemDefaults();
      if (row.gPacketSize != 0) testline::settings().gPacketSize = row.gPacketSize;
      const size_t bytes = static_cast<size_t>(megabytes * 1024 * 1024 / row.divisor);
      const harness::Plan plan{row.letter, {{harness::Step::Kind::file, true, bytes, 1}}};
      const harness::PairOutcome outcome = harness::runPair(plan, transport, 600);
      const double mb = static_cast<double>(bytes) / (1024 * 1024);
      if (!outcome.finished || outcome.master.status != 0 || outcome.slave.status != 0) {
        printf("%-10s %-11s %8.2f   failed: %s%s\n", row.name, testline::transportName(transport), mb,
               outcome.master.failure, outcome.slave.failure);
        ++failures;
        continue;
      }
      printf("%-10s %-11s %8.2f %9.3f %9.2f %12.4f\n", row.name, testline::transportName(transport), mb,
             outcome.wallSeconds, mb / outcome.wallSeconds, outcome.cpuSeconds / mb);
      fflush(stdout);
    }
  }
  return failures == 0 ? 0 : 1;
}
