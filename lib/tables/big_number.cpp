/*
 * Schoolbook arithmetic in base 256: multiplying and adding walk from the last byte to the first
 * with a carry, dividing walks from the first byte to the last with a remainder.
 */
#include "tables/big_number.h"

#include "log/fatal.h"
#include "log/log.h"

void bigMultiply(std::span<unsigned char> number, unsigned factor) {
  unsigned long carry = 0;
  for (size_t i = number.size(); i-- > 0;) {
    // 01 FF times 2: FF gives 0x1FE, so FE stays and 1 is carried; then 1 * 2 + 1 leaves 03 FE.
    const unsigned long product = static_cast<unsigned long>(number[i]) * factor + carry;
    number[i] = static_cast<unsigned char>(product & 0xff);
    carry = product >> 8;
  }
  if (carry != 0) BUGOUT();
}

void bigAdd(std::span<unsigned char> number, unsigned value) {
  unsigned long carry = value;
  for (size_t i = number.size(); i-- > 0 && carry != 0;) {
    const unsigned long sum = number[i] + carry;
    number[i] = static_cast<unsigned char>(sum & 0xff);
    carry = sum >> 8;
  }
  if (carry != 0) BUGOUT();
}

bool bigDivide(std::span<unsigned char> number, unsigned divisor, unsigned *remainder) {
  unsigned long rest = 0;
  bool nonZero = false;
  for (unsigned char &byte : number) {
    if (byte != 0) nonZero = true;
    const unsigned long value = (rest << 8) | byte;
    byte = static_cast<unsigned char>(value / divisor);
    rest = value % divisor;
  }
  if (remainder != nullptr) *remainder = static_cast<unsigned>(rest);
  return nonZero;
}
