// The helpers that read the session.
#include "session/session.h"

#include <sys/socket.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "config/config_file.h"
#include "ipc/local_sockets.h"
#include "support/string_util.h"
#include "support/wake.h"
#include "modem/modem_file.h"
#include "tables/permissions.h"
#include "tables/source_record.h"

// Small read-only lookups on the session, plus one setter for the host's status. Each falls back
// when a setting or pointer is missing, so callers need no checks of their own; here a limit of
// zero or less becomes one second.
unsigned startupTimeout(const Session &session) {
  const int16_t timeout = session.settings().startupTimeout;
  return static_cast<unsigned>(timeout > 0 ? timeout : 1);
}

long long startupDeadline(const Session &session) {
  const int16_t seconds = session.settings().startupDeadline;
  // The product is in milliseconds, as steadyMs is: a setting of 30 gives now + 30000, and 0 or -5
  // gives now + 1000.
  return steadyMs() + 1000LL * (seconds > 0 ? seconds : 1);
}

long long loginDeadline(const Session &session) {
  const int16_t seconds = session.settings().loginDeadline;
  return steadyMs() + 1000LL * (seconds > 0 ? seconds : 1);
}

std::string callerSource(Session &session) {
  std::string key = sourceKeyOfPeer(session.line().handle());
  if (!key.empty()) return key;
  if (const char *ssh = getenv("SSH_CONNECTION"); ssh != nullptr && session.line().network()) {
    std::string address;
    std::istringstream words(ssh);
    if (words >> address) return sourceKeyOfText(address);
  }
  return {};
}

std::string callerOrigin(Session &session) {
  const int handle = session.line().handle();
  int type = 0;
  socklen_t length = sizeof type;
  // SO_TYPE can be read only from a socket, so a serial port or pipe fails here and falls through
  // to the next sources.
  if (handle >= 0 && getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &length) == 0) return peerName(handle);
  // Started by sshd (a forced command): its client's address and port.
  if (const char *ssh = getenv("SSH_CONNECTION"); ssh != nullptr && session.line().network()) {
    std::string address, port;
    std::istringstream words(ssh);
    if (words >> address >> port) return "ssh client " + visibleText(address) + " port " + visibleText(port);
  }
  const char *device = session.settings().device;
  return std::string("port ") + (device != nullptr ? device : "(unknown)");
}

const char *ourName(const Session &session) {
  if (session.security != nullptr && session.security->myname != nullptr) return session.security->myname;
  return node.nodename != nullptr ? node.nodename : "";
}

const char *viaName(const Session &session) {
  if (session.host != nullptr && session.host->via != nullptr) return session.host->via;
  // The pointer belongs to session.remoteName and goes stale when that string changes.
  return session.remoteName.c_str();
}

void setHostStatus(Session &session, HostStatusCode status) {
  if (session.host != nullptr) session.host->stats.status = status;
}
