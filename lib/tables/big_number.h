// Arithmetic on fixed-length big-endian unsigned integers (20 bytes in the
// spool-name encoding). Everything works in place and allocates nothing.
#pragma once

#include <cstddef>
#include <span>

constexpr size_t BIG_NUMBER_LENGTH = 20;

// number = number * factor; a carry out of the most significant byte is a
// programming error and ends the program.
void bigMultiply(std::span<unsigned char> number, unsigned factor);
// number = number + value; overflow ends the program likewise.
void bigAdd(std::span<unsigned char> number, unsigned value);
// number = number / divisor, the remainder stored in *remainder. True when
// the number was not zero before the division.
bool bigDivide(std::span<unsigned char> number, unsigned divisor, unsigned *remainder);
