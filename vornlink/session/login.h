// The login dialogue the answering side presents to a caller, the bypass
// for callers authenticated by the program that started the daemon, and
// login shells for accounts that are not UUCP systems.
#pragma once

struct UserEntry;

// True when the caller logged in with a "uucp" account and the line still
// carries the connection; sets currentSecurity to the account's entry.
bool login();
// True when the user exists and the connection stands; sets currentSecurity.
bool loginbypass(const char *user);
// Runs the account's shell command on the connected line and waits for it.
void LoginShell(const UserEntry *user);
// Sends a text file to the caller, line by line.
void sendTextFile(const char *name);
