// The user table: the accounts of the passwd file plus the local user.
#pragma once

#include <cstddef>

struct SecurityEntry;

struct UserEntry {
  const char *loginName = nullptr;   // unique without regard to case
  const char *userNumber = nullptr;  // third passwd field, as text
  const char *password = nullptr;    // as written; absent (locked) for "*", a missing
                                     // field, or an empty one unless "emptypasswords"
  const char *realName = nullptr;
  const char *homeDirectory = nullptr;  // absolute, normalized
  const char *shell = nullptr;          // "uucp", or a login shell command
  SecurityEntry *security = nullptr;    // set by the permissions loader
};

// The account with that login name (without regard to case), or none. An
// empty name is fatal. Loads the table on first use.
UserEntry *checkuser(const char *name);
// Reads the passwd file; returns the entry count.
size_t loaduser();
// The existing entry (without regard to case) or a new one; loading only.
UserEntry *addUser(const char *name);

// True when the answer given at the password prompt opens the account. A
// password field in crypt(3) form ("$id$salt$hash") is checked with crypt;
// any other field is compared as plain text. Both comparisons take the same
// time whatever the answer. An absent password (or account) never matches,
// and is checked against decoyPassword() so that it costs as much as a
// real one.
bool checkPassword(const UserEntry *user, const char *answer);

// What an unknown or locked account is checked against, of the kind the
// table's passwords are: a crypt(3) hash with the setting (method, cost,
// salt) of the file's first password in that form; when the file holds
// plain-text passwords only, a plain text as long as the first of them;
// with no password at all, a SHA-512 crypt hash. Loads the table on first
// use.
const char *decoyPassword();

// Empties the table so that the next lookup loads it again (tests).
void resetUserTable();
