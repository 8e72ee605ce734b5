// The t protocol for error-free network links: packets framed by a 4-byte
// length, command messages padded to 512-byte blocks.
#pragma once

#include <cstddef>

int topenpk(bool master);
int tclosepk();
int tsendpkt(const char *data, unsigned length);
int tgetpkt(char *buffer, unsigned *length);
int twrmsg(const char *message);
int trdmsg(char *buffer, size_t size);
