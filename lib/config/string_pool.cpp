/*
 * Packs short strings into a chain of fixed-size blocks, each string stored as a length byte, its
 * characters and a NUL. newstr first looks for a stored string that ends in the wanted text, then
 * takes the fullest block with room, then adds a block. Blocks are not released, so pooled
 * pointers stay valid for the whole run.
 */
#include "config/string_pool.h"

#include <cstdlib>
#include <cstring>

#include "log/fatal.h"
#include "log/log.h"

namespace {

constexpr size_t poolSize = 4096;
constexpr size_t poolData = 4088;

struct Pool {
  Pool *next;
  size_t used;
  char data[poolData];
};

Pool *anchor = nullptr;
bool sharing = true;  // strings share storage by suffix
size_t pools = 0;

bool inPool(const Pool *p, const char *s) { return s >= p->data && s < p->data + poolData; }

}  // namespace

void setPoolSharing(bool share) { sharing = share; }

const char *newstr(const char *s, const char *file, int line) {
  if (s == nullptr) {
    printmsg(0, "strpool: NULL pointer passed to newstr()");
    bugout(line, file);
  }
  const size_t len = strlen(s);
  // The length byte holds at most 255, so longer strings get their own heap copy, which freeString
  // accepts.
  if (len > 255) {
    char *copy = strdup(s);
    if (copy == nullptr) outOfMemory(file, line);
    return copy;
  }

  if (sharing) {
    // A match may lie inside a longer string: with "foobar" stored, "bar" compares 4 bytes, NUL
    // included, at offset 6 - 3 and returns that address. The text behind a result may thus have
    // several users and must not be changed.
    for (Pool *p = anchor; p != nullptr; p = p->next) {
      size_t pos = 0;
      while (pos < p->used) {
        const size_t storedLen = static_cast<unsigned char>(p->data[pos]);
        const char *stored = p->data + pos + 1;
        if (storedLen >= len && memcmp(stored + storedLen - len, s, len + 1) == 0)
          return stored + storedLen - len;
        pos += storedLen + 2;
      }
    }
  }

  // Best fit: the pool with the least free space that still holds the string.
  Pool *best = nullptr;
  for (Pool *p = anchor; p != nullptr; p = p->next) {
    const size_t freeSpace = poolData - p->used;
    if (freeSpace >= len + 2 && (best == nullptr || freeSpace < poolData - best->used)) best = p;
  }
  if (best == nullptr) {
    // With an 8-byte size_t the block is 8 + 8 + 4088 = 4104 bytes, exactly the limit, so another
    // header field needs a smaller poolData.
    static_assert(sizeof(Pool) <= poolSize + sizeof(size_t));
    best = static_cast<Pool *>(malloc(sizeof(Pool)));
    if (best == nullptr) outOfMemory(file, line);
    best->next = nullptr;
    best->used = 0;
    ++pools;
    if (anchor == nullptr) {
      anchor = best;
    } else {
      Pool *last = anchor;
      while (last->next != nullptr) last = last->next;
      last->next = best;
    }
  }
  char *target = best->data + best->used;
  target[0] = static_cast<char>(len);
  memcpy(target + 1, s, len + 1);
  best->used += len + 2;
  return target + 1;
}

void freeString(const char *s, const char *file, int line) {
  int number = 1;
  for (Pool *p = anchor; p != nullptr; p = p->next, ++number) {
    if (inPool(p, s)) {
      printmsg(0, "Attempt to free string \"%s\" allocated via newstr() in pool %d", s, number);
      bugout(line, file);
    }
  }
  free(const_cast<char *>(s));
}

void outOfMemory(const char *file, int line) {
  printmsg(0, "Storage allocation failure; possible cause:  memory shortage.");
  bugout(line, file);
}

size_t poolCount() { return pools; }

bool isPooled(const char *s) {
  for (Pool *p = anchor; p != nullptr; p = p->next)
    if (inPool(p, s)) return true;
  return false;
}
