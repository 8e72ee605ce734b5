// Error reporters and the fatal stop. Each names the source place it was
// called from (the macros fill it in).
#pragma once

// The C library's error (errno) for name, in the log.
void printerr(int line, const char *file, const char *name);
// A failed system call's error code rc for name, in the log.
void reportApiError(int line, const char *file, const char *name, int rc);
// Logs where the program stops and ends it with panicExitCode.
[[noreturn]] void bugout(int line, const char *file);

// The option "suppressbeep": the fatal stop and the interrupt prompt ring
// the terminal's bell unless it is set (the configuration sets it).
void setBeepSuppressed(bool suppressed);
bool beepSuppressed();

#define PRINTERR(name) printerr(__LINE__, __FILE__, (name))
#define REPORT_API_ERROR(name, rc) reportApiError(__LINE__, __FILE__, (name), (rc))
#define BUGOUT() bugout(__LINE__, __FILE__)
