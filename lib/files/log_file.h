// The log file: "<name>.log" (or name as given, when it has a dot) in the
// spool directory. Under "multitask" each run writes a temporary log of its
// own and appends it to the shared log when it finishes.
#pragma once

// Opens the log (name nullptr: programName) in spooldir and makes it the
// log's stream; fatal on failure (and without a spool directory). A second
// start finishes the first log.
void startLog(const char *name, const char *spooldir);
// Closes the log file and, under "multitask", merges it; the program's
// finaliser calls it at exit.
void finishLog();

// Log rotation: opens the log anew under its name and writes on there, with
// no line lost or split (the log's lock is held throughout). A private
// "multitask" log needs none: it is appended to the log's name at the end.
// False (reported, the old file kept) when the name cannot be opened.
bool reopenLog();
// How often the logs were reopened: writers that keep a file of their own
// open (the transfer log) reopen it when this changed.
unsigned logGeneration();
