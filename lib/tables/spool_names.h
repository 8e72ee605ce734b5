// Mapping of UUCP file names to local names and back. Spool names such as
// D.sysaB1234 become files in the remote system's spool subdirectory under
// a compact encoded name; other paths keep their form, with components that
// are not valid names shortened and cleaned.
#pragma once

#include <cstddef>
#include <string>

// The characters of mapped names: "charset" when set, else the built-in set
// of 52. Its length is the radix of encoded spool names.
const char *nameAlphabet();

// Maps a UUCP name for the remote system. False, with a level-0 message,
// when the name cannot be mapped: a spool name the encoding cannot carry
// (white space, characters outside '#'..'z', too long for the 20-byte
// number, or a name whose encoding would not be unique) or a remote system
// name that is not a plain directory name. The caller refuses the file.
bool importPath(std::string &out, const char *name, const char *remote);

// True when the spool name, read for the remote system, names a file of
// this node's own queue for it: one that begins with this node's name (the
// data files and execute files this node's programs queue) rather than the
// remote's. A remote never needs to send such a name; the receiving side
// refuses it, so that no neighbour can replace work queued here.
bool ownQueueName(const char *name, const char *remote);

// One name component made valid: kept when valid, else shortened to 8.3
// form and its invalid characters replaced from the alphabet.
void ImportName(std::string &out, const char *name, size_t radix, bool longNames);

// True when the name is valid as it stands (long names, or 8.3 names).
bool ValidDOSName(const char *name, bool longNames);

// True when the file system holding the path accepts long names (always,
// on Linux).
bool advancedFS(const char *path);

// Recovers the UUCP name of a local spool file (relative to the spool
// directory, or below it) for the remote system, checking that it maps back
// exactly. False, with a level-0 message, for a file that does not decode
// (a stray file): the caller skips it.
bool exportpath(std::string &out, const char *local, const char *remote);
