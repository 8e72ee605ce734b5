// Program driver: the "program" suite. The calling side starts the modem
// file's command (for example ssh with its options, the host from the
// SYSTEMS address) and talks over the program's standard input and output;
// its standard error goes to the log line by line. At hang-up its input
// is closed, and a program that does not end by itself gets SIGTERM, then
// SIGKILL; it is always reaped and its exit status logged. The answering
// side runs on an inherited handle (an answering daemon started by sshd on
// standard input and output). No break, no speed, carrier always present;
// a reliable network link like TCP.
#pragma once

#include <string>
#include <vector>

#include "lines/line.h"

// The program's argument vector: the command's words with every "%a"
// replaced by the address and "%%" by "%"; any other "%" stays as written
// (ssh's own "%h", "%p" pass through). Empty, with the reason in error,
// for an empty command, an address needed but empty, or an address that
// would start an argument with '-' (it would be taken as an option).
std::vector<std::string> programArguments(const std::vector<std::string> &command, const std::string &address,
                                          std::string &error);
