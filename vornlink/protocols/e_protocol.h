// The e protocol for error-free network links: each file's length in a
// 20-byte field, then its bytes unframed.
#pragma once

#include <cstddef>
#include <cstdint>

int eopenpk(bool master);
int eclosepk();
int efilepkt(bool sending, uint64_t size);
int esendpkt(const char *data, unsigned length);
int egetpkt(char *buffer, unsigned *length);
int eeofpkt();
int ewrmsg(const char *message);
int erdmsg(char *buffer, size_t size);
