// Permissions: the PERMISSIONS file, the entry in force for a conversation
// and the access decision for every file read or written for a remote.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "files/dir_fd.h"

struct HostEntry;

// Access kinds of a directory rule.
enum : unsigned char { ACCESS_READ = 0, ACCESS_WRITE = 1 };

struct DirectoryRule {
  const char *path = nullptr;  // absolute, normalized, as written; "/" is the root
  unsigned char access = ACCESS_READ;
  unsigned char grant = 0;  // 1 grant, 0 deny
};

struct SecurityEntry {
  StringList validate;                 // VALIDATE: systems that must use this login
  const char *myname = nullptr;        // MYNAME, default "nodename"
  const char *pubdir = nullptr;        // PUBDIR expanded, default "pubdir"
  StringList commands;                 // COMMANDS, default rmail and rnews
  std::vector<DirectoryRule> dirlist;  // sorted by path, read before write
  unsigned char request = 0;           // REQUEST=yes: the remote may fetch files
  unsigned char sendfiles = 0;         // SENDFILES=yes: offer work when it calls
  unsigned char callback = 0;          // CALLBACK=yes: call it back
  unsigned char local = 0;             // the local node: every access granted
};

// The MACHINE=OTHER entry, or nullptr when there is none.
const SecurityEntry *otherSecurity();
// The local node's own entry.
const SecurityEntry &localSecurity();

// Loads the PERMISSIONS file; false (with the reasons logged) when any entry
// is invalid or the file cannot be read. Start-up treats false as fatal.
bool LoadSecurity();
// Builds and links one entry from its text; false when it was invalid.
bool InitEntry(const char *text, const char *file);
// The keywords of an entry, lower case, in table order.
std::vector<const char *> permissionKeywords();
// Adds the ':'-separated directories of list (none when null) as rules;
// false on the first one in error.
bool InitDir(const char *list, unsigned char access, unsigned char grant, SecurityEntry &entry);
// The host's entry, falling back to MACHINE=OTHER (logged once per system).
SecurityEntry *GetSecurity(HostEntry *host);
// How a permission check that also opens the file's directory ended.
enum class FileAccess {
  Granted,      // permitted, and the directory is open
  Refused,      // not permitted (logged)
  Unavailable,  // permitted by the rules, but the directory cannot be opened (errno set)
};

// A file's directory as opened by the check that granted access to it.
struct PermittedDirectory {
  UniqueFd fd;                     // the directory (an O_PATH descriptor)
  std::string path;                // its name, as checked
  std::string leaf;                // the file's name in it
  std::vector<struct stat> chain;  // the directory and its ancestors when checked
};

// Checks access to the file name (absolute, normalized) and opens its
// directory in the same lookup, so that nothing can be swapped between the
// check and the use: the file is then opened, created or renamed relative
// to out.fd. The entry is the one in force for the conversation: the
// login's on an incoming call, GetSecurity of the called system on an
// outgoing one; none is fatal. The deepest directory with a rule for the
// access decides, paths compared exactly as written; that directory is
// opened (links in its own name followed: it is configuration) and the
// rest of the way is walked one component at a time without following any
// symbolic link. The directory reached, and its ancestors as they are,
// must then be granted by the rules too. The local node's entry grants
// everything and follows links. With Create, missing directories below the
// rule's directory are made.
FileAccess openPermitted(const SecurityEntry *entry, const char *name, bool write, MissingDirectories missing,
                         PermittedDirectory &out);
// True unless openPermitted refuses (a directory that does not exist yet
// is judged by the part that does).
bool ValidateFile(const SecurityEntry *entry, const char *name, bool write);
// True when the calling system may use the login whose entry is in force
// (VALIDATE); false without an entry.
bool loginAllowsSystem(const SecurityEntry *entry, const char *name);

// Forgets every loaded entry (tests). The host and user tables keep links
// to them, so reset those tables too.
void resetSecurity();
