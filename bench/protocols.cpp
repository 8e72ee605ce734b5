// Protocol throughput: one file from one end to the other, each end in its
// own process, over a pty pair and over a socketpair. Prints MB/s and the CPU
// time of both ends per MB.
//
//   bench_protocols [megabytes]   (default 16; g with 64-byte packets moves a quarter)

#include <cstdio>
#include <cstdlib>

#include "support/testline.h"
#include "protocols/protocol.h"
#include "modem/modem_file.h"
#include "support/protocol_harness.h"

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

}  // namespace

int main(int argc, char **argv) {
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
