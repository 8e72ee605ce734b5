// The suspend pipe of a port: a daemon waiting for calls on a port serves
// "\PIPE\VORNLINK\ZZ<port>", on which another daemon or vornctl asks it to
// give the port up ("S"), to take it back ("R"), to stop ("E") or for its
// state ("Q"). Each request is one byte and gets one reply byte: "W"
// suspended, "A" active, "O" done, "B" refused, "E" error. Both ends include
// this.
#pragma once

#include <string>

// The suspend pipe of a port, "\PIPE\VORNLINK\ZZ" followed by the port.
inline constexpr const char *SUSPEND_PIPE = "\\PIPE\\VORNLINK\\ZZ";
inline std::string suspendPipeName(const char *port) { return std::string(SUSPEND_PIPE) + port; }
