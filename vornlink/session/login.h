// The login dialogue the answering side presents to a caller, the bypass
// for callers authenticated by the program that started the daemon, and
// login shells for accounts that are not UUCP systems.
#pragma once

struct Session;
struct Line;
struct Modem;
struct UserEntry;

// How failed logins are paid for: pause(ms) waits before the next prompt
// and returns false when a stop request cut the wait short. Tests supply
// their own.
struct LoginPacing {
  bool (*pause)(long ms);
};
extern const LoginPacing realLoginPacing;  // sleepMilliseconds

// True when the caller logged in with a "uucp" account and the line still
// carries the connection; puts the account's permissions entry in force
// for the session. At most 5 attempts, each failure followed by a pause of
// 2 seconds, all within the modem file's "startupdeadline".
bool login(Session &session, const LoginPacing &pacing = realLoginPacing);
// True when the user exists and the connection stands; puts its entry in
// force for the session.
bool loginbypass(Session &session, const char *user);
// Runs the account's shell command on the connected line and waits for it.
void LoginShell(Modem &modem, const UserEntry *user);
// Sends a text file to the caller, line by line.
void sendTextFile(Line &line, const char *name);
