// The protocols on a noisy line: the noise proxy flips, drops, duplicates
// and inserts bytes at a set rate, deterministically from its seed.

#include <algorithm>
#include <iostream>

#include "support/testline.h"
#include "support/protocol_support.h"

using namespace prototest;
using harness::Plan;
using harness::Step;

namespace {

// ---------------------------------------------------------------------------
// The noise filter itself
// ---------------------------------------------------------------------------

std::vector<unsigned char> filtered(const noise::Settings &settings, const std::vector<unsigned char> &in,
                                    size_t chunk, noise::Counts *counts = nullptr) {
  // One filter handles all the chunks, so its random state carries on from one chunk to the next.
  noise::Filter filter(settings);
  std::vector<unsigned char> out;
  // The last chunk may be shorter. A chunk of 0 would never advance.
  for (size_t i = 0; i < in.size(); i += chunk)
    filter.apply(in.data() + i, std::min(chunk, in.size() - i), out);
  if (counts != nullptr) *counts = filter.counts();
  return out;
}

TEST(NoiseFilter, DeterministicFromTheSeedWhateverTheChunks) {
  const std::vector<unsigned char> in = harness::fileBytes(5, 200000);
  const noise::Settings settings{0.01, 42};
  const auto whole = filtered(settings, in, in.size());
  EXPECT_EQ(filtered(settings, in, 1), whole);
  // 977 does not divide 200000, so the final chunk is a short one, and the result must still match
  // the single pass.
  EXPECT_EQ(filtered(settings, in, 977), whole);
  // Another seed must damage the data differently, while a rate of 0 passes it unchanged whatever
  // the seed.
  EXPECT_NE(filtered(noise::Settings{0.01, 43}, in, in.size()), whole);
  EXPECT_EQ(filtered(noise::Settings{0.0, 42}, in, 100), in);
}

TEST(NoiseFilter, RateAndKindsOfDamage) {
  const std::vector<unsigned char> in(1000000, 0x55);
  struct Case {
    noise::Settings settings;
    // The kinds of damage that must occur, in the same order as the switches in the settings. The
    // first case leaves the switches at their defaults, which turn on all four.
    bool flip, drop, duplicate, insert;
  } cases[] = {
      {{0.01, 7}, true, true, true, true},
      {{0.01, 7, true, false, false, false}, true, false, false, false},
      {{0.01, 7, false, true, false, false}, false, true, false, false},
      {{0.01, 7, false, false, true, true}, false, false, true, true},
  };
  for (const Case &c : cases) {
    noise::Counts counts;
    const auto out = filtered(c.settings, in, 4096, &counts);
    EXPECT_EQ(counts.bytes, in.size());
    // Within a tenth of the 10000 damaged bytes expected.
    EXPECT_GT(counts.damaged(), 9000u);
    EXPECT_LT(counts.damaged(), 11000u);
    EXPECT_EQ(counts.flipped > 0, c.flip);
    EXPECT_EQ(counts.dropped > 0, c.drop);
    EXPECT_EQ(counts.duplicated > 0, c.duplicate);
    EXPECT_EQ(counts.inserted > 0, c.insert);
    // Flipped bytes keep the length. Each dropped byte takes one away, and each duplicated or
    // inserted byte adds one.
    EXPECT_EQ(out.size(), in.size() - counts.dropped + counts.duplicated + counts.inserted);
  }
}

// ---------------------------------------------------------------------------
// Conversations through the noise proxy
// ---------------------------------------------------------------------------

struct NoiseCase {
  const char *name;
  char letter;
  // Share of bytes damaged, applied to each direction separately.
  double rate;
  uint64_t seed;
  size_t fileSize;
  unsigned files;
  int16_t vPacketSize = 0;  // the modem file's vpacketsize, 0 for the default
};

// GoogleTest finds this by its name and prints the case's name instead of its raw bytes.
void PrintTo(const NoiseCase &c, std::ostream *os) { *os << c.name; }

class GFamilyNoise : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(GFamilyNoise, EveryFileArrivesIntact) {
  const NoiseCase &c = GetParam();
  harness::setModemDefaults();
  // A short timeout keeps the waits after lost packets from using up the time allowed for the run.
  testline::settings().gPacketTimeout = 1;
  if (c.vPacketSize != 0) testline::settings().vPacketSize = c.vPacketSize;
  Plan plan{c.letter, {}};
  uint64_t seed = c.seed;
  // Each round sends a message and a file in the same direction, and the direction changes every
  // round, so both ends get to send under noise. Each step has its own seed, so no two carry the
  // same content by design.
  for (unsigned i = 0; i < c.files; ++i) {
    plan.steps.push_back({Step::Kind::message, i % 2 == 0, 60, seed++});
    plan.steps.push_back({Step::Kind::file, i % 2 == 0, c.fileSize, seed++});
  }
  const noise::Settings toSlave{c.rate, c.seed};
  // A different seed from the other direction, so the two streams are not damaged at the same
  // places.
  const noise::Settings toMaster{c.rate, c.seed + 1000};
  const harness::PairOutcome outcome =
      harness::runPair(plan, testline::Transport::socketpair, 100, &toSlave, &toMaster);
  // The remaining checks mean something only if both ends ran to completion, so this one stops the
  // test.
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.master.status, 0) << outcome.master.failure;
  EXPECT_EQ(outcome.slave.status, 0) << outcome.slave.failure;
  // Without damage in both directions the test would pass and prove nothing about repair.
  EXPECT_GT(outcome.toSlave.damaged(), 0u);
  EXPECT_GT(outcome.toMaster.damaged(), 0u);
  // The damage was repaired by resends and NAKs, and counted.
  const GStats &m = outcome.master.g, &s = outcome.slave.g;
  EXPECT_GT(m.resent + s.resent, 0u);
  EXPECT_GT(m.naksSent + s.naksSent, 0u);
  EXPECT_GT(m.naksReceived + s.naksReceived, 0u);
  EXPECT_GT(outcome.master.errors + outcome.slave.errors, 0u);
  // Damage that the checksum misses is reported without failing the test by itself.
  if (const unsigned missed = outcome.master.undetectedPackets + outcome.slave.undetectedPackets; missed > 0)
    std::cout << missed << " damaged packet(s) passed the g checksum\n";
}

// Rates and file sizes are chosen together: 100000 bytes at 1 in 4000 means about 25 damaged bytes
// per file, and 400000 at 1 in 12000 about 33.
const NoiseCase gFamilyCases[] = {
    {"g_seed101", 'g', 1.0 / 4000, 101, 100000, 4},
    {"g_seed102", 'g', 1.0 / 2000, 102, 50000, 4},
    {"G_seed201", 'G', 1.0 / 12000, 201, 400000, 4},
    {"G_seed202", 'G', 1.0 / 6000, 202, 200000, 4},
    // v's default 1024-byte segments at the lower rate; at the higher one v
    // keeps to 512, as G: a window of seven 1024-byte segments is seldom
    // through whole at that rate, and the call ends at the error limit.
    {"v_seed301", 'v', 1.0 / 12000, 301, 400000, 4},
    {"v_seed302", 'v', 1.0 / 6000, 302, 200000, 4, 512},
};

INSTANTIATE_TEST_SUITE_P(Protocols, GFamilyNoise, ::testing::ValuesIn(gFamilyCases),
                         [](const testing::TestParamInfo<NoiseCase> &info) {
                           // The name becomes part of the test's name, so it must be unique and
                           // made of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

TEST(FNoise, DamagedFilesAreSentAgain) {
  harness::setModemDefaults();
  testline::settings().fPacketTimeout = 1;
  // The data direction only: f has nothing to repair a damaged answer.
  Plan plan{'f', {}};
  // Sizes run from 2000 to 7700 bytes, 97000 in all. At 1 in 10000 that means about ten damaged
  // bytes, so some files need repeating while most get through.
  for (unsigned i = 0; i < 20; ++i) plan.steps.push_back({Step::Kind::file, true, 2000 + 300 * i, 500 + i});
  const noise::Settings toSlave{1.0 / 10000, 77};
  const harness::PairOutcome outcome =
      harness::runPair(plan, testline::Transport::socketpair, 100, &toSlave, nullptr);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.master.status, 0) << outcome.master.failure;
  EXPECT_EQ(outcome.slave.status, 0) << outcome.slave.failure;
  EXPECT_GT(outcome.toSlave.damaged(), 0u);
  EXPECT_GT(outcome.master.fileResends, 0u);
  // Every file the master sends again must be one the slave started over; a difference would mean
  // the two ends disagree about which file is under way.
  EXPECT_EQ(outcome.master.fileResends, outcome.slave.fileRestarts);
}

TEST(GNoise, TooMuchNoiseEndsAtTheErrorLimit) {
  harness::setModemDefaults();
  testline::settings().gPacketTimeout = 1;
  // A lower limit lets both ends give up well within the time allowed.
  testline::settings().maxErr = 5;
  Plan plan{'G', {{Step::Kind::file, true, 500000, 1}, {Step::Kind::file, false, 500000, 2}}};
  // At 1 in 30 a 512-byte segment takes about 17 damaged bytes, so hardly any arrives whole.
  const noise::Settings heavy{1.0 / 30, 9};
  const noise::Settings heavyBack{1.0 / 30, 10};
  const harness::PairOutcome outcome =
      harness::runPair(plan, testline::Transport::socketpair, 90, &heavy, &heavyBack);
  // Both ends give up by themselves, neither hangs nor crashes.
  ASSERT_TRUE(outcome.finished) << outcome.masterExit << " " << outcome.slaveExit;
  EXPECT_EQ(outcome.masterExit, 1);
  EXPECT_EQ(outcome.slaveExit, 1);
  // The larger count is checked because one end may reach its limit first and so end the call for
  // the other.
  EXPECT_GE(std::max(outcome.master.errors, outcome.slave.errors), 5u);
}

}  // namespace
