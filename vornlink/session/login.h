// The login dialogue the answering side presents to a caller, the bypass
// for callers authenticated by the program that started the daemon, and
// login shells for accounts that are not UUCP systems.
#pragma once

struct Session;
struct Line;
struct Modem;
struct UserEntry;

// True when the caller logged in with a "uucp" account and the line still
// carries the connection; puts the account's permissions entry in force
// for the session.
bool login(Session &session);
// True when the user exists and the connection stands; puts its entry in
// force for the session.
bool loginbypass(Session &session, const char *user);
// Runs the account's shell command on the connected line and waits for it.
void LoginShell(Modem &modem, const UserEntry *user);
// Sends a text file to the caller, line by line.
void sendTextFile(Line &line, const char *name);
