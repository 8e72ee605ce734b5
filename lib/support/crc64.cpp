#include "support/crc64.h"

#include <array>

namespace {

constexpr uint64_t POLYNOMIAL = 0xC96C5795D7870F42ull;  // ECMA-182, reflected

// Eight tables: table[k][b] is the CRC of byte b followed by k zero bytes,
// so that eight bytes are folded in per step.
using Tables = std::array<std::array<uint64_t, 256>, 8>;

constexpr Tables makeTables() {
  Tables t{};
  for (unsigned b = 0; b < 256; ++b) {
    uint64_t crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ POLYNOMIAL : crc >> 1;
    t[0][b] = crc;
  }
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  return t;
}

constexpr Tables TABLES = makeTables();

}  // namespace

void Crc64::update(const void *data, size_t count) {
  const auto *p = static_cast<const unsigned char *>(data);
  uint64_t crc = state_;
  while (count >= 8) {
    uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
    crc ^= word;
    crc = TABLES[7][crc & 0xFF] ^ TABLES[6][(crc >> 8) & 0xFF] ^ TABLES[5][(crc >> 16) & 0xFF] ^
          TABLES[4][(crc >> 24) & 0xFF] ^ TABLES[3][(crc >> 32) & 0xFF] ^ TABLES[2][(crc >> 40) & 0xFF] ^
          TABLES[1][(crc >> 48) & 0xFF] ^ TABLES[0][crc >> 56];
    p += 8;
    count -= 8;
  }
  while (count-- > 0) crc = TABLES[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  state_ = crc;
}
