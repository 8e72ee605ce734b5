// The names under which the tests of the line, modem, protocol and clock
// layers reach the conversation: one session of the test program stands
// behind them. Those layers are being rebuilt; their tests take a session
// of their own when they are, and this file goes. The build includes it
// ahead of those sources (tests/unit/CMakeLists.txt,
// tests/support/CMakeLists.txt); nothing includes it by hand.
#pragma once

#include <string>
#include <vector>

#include "session/handshake.h"
#include "session/session.h"

namespace frozen_names {
inline Session &session() {
  static Session instance;
  return instance;
}
}  // namespace frozen_names

inline HostStats &sessionStats = frozen_names::session().stats;
inline HostEntry *&currentHost = frozen_names::session().host;
inline std::string &remoteName = frozen_names::session().remoteName;
inline std::string &protocolList = frozen_names::session().protocols;
inline std::vector<std::string> &systemFields = frozen_names::session().systemFields;

// The calling side's handshake for that session, its result as a letter.
inline char Startup(char grade) { return letterOf(Startup(frozen_names::session(), grade)); }
