// The CRC-64 that follows every file between two of our nodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/crc64.h"

namespace {

// Checks the CRC-64 against fixed values, against damaged data and for independence from how the
// data are divided. crcOf feeds a text to a fresh Crc64 in pieces and returns the value; the piece
// size must be above zero, or the loop would not advance.
uint64_t crcOf(const std::string &text, size_t piece) {
  Crc64 crc;
  for (size_t at = 0; at < text.size(); at += piece)
    crc.update(text.data() + at, std::min(piece, text.size() - at));
  return crc.value();
}

TEST(Crc64, KnownValuesWhateverThePieces) {
  const struct {
    std::string text;
    uint64_t value;
  } cases[] = {
      {"", 0},
      {"123456789", 0x995DC9BBDF1939FAull},
      {"a", 0x330284772E652B05ull},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    for (size_t piece : {size_t(1), size_t(3), size_t(8), size_t(1000)})
      EXPECT_EQ(crcOf(c.text, piece), c.value);
  }
}

TEST(Crc64, EveryBitFlipAndByteLossChangesTheValue) {
  std::string text(4096, '\0');
  // Neighbouring bytes differ (7, 138, 18 and so on), so losing one byte shifts the rest into
  // visibly different data.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>((i * 131 + 7) % 251);
  const uint64_t whole = crcOf(text, text.size());
  for (size_t at = 0; at < text.size(); at += 97) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = text;
      damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
      ASSERT_NE(crcOf(damaged, 64), whole) << at << " " << bit;
    }
    std::string shorter = text;
    shorter.erase(at, 1);
    ASSERT_NE(crcOf(shorter, 64), whole) << at;
  }
  Crc64 again;
  // Reset must drop the first pass completely, or the second would continue from its value.
  again.update(text.data(), text.size());
  again.reset();
  again.update(text.data(), text.size());
  EXPECT_EQ(again.value(), whole);
}

}  // namespace
