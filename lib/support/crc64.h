// CRC-64 (the ECMA-182 polynomial, reflected, as the xz format uses it): a
// digest of a byte stream, updated piece by piece as the bytes pass, with
// no allocation. The check value of "123456789" is 0x995DC9BBDF1939FA.
#pragma once

#include <cstddef>
#include <cstdint>

class Crc64 {
 public:
  void reset() { state_ = ~uint64_t{0}; }
  void update(const void *data, size_t count);
  uint64_t value() const { return ~state_; }

 private:
  uint64_t state_ = ~uint64_t{0};
};
