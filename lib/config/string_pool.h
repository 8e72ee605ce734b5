// The string pool: configuration and table strings live here for the whole
// run. Strings share storage by suffix unless "speedovermemory" is set.
#pragma once

#include <cstddef>

// Sharing by suffix is on unless "speedovermemory" is set (the
// configuration sets it).
void setPoolSharing(bool share);

const char *newstr(const char *s, const char *file, int line);
void freeString(const char *s, const char *file, int line);
[[noreturn]] void outOfMemory(const char *file, int line);

// Introspection for tests and diagnostics.
size_t poolCount();
bool isPooled(const char *s);

#define NEWSTR(s) newstr((s), __FILE__, __LINE__)
#define FREESTRING(s) freeString((s), __FILE__, __LINE__)
#define OUT_OF_MEMORY() outOfMemory(__FILE__, __LINE__)
