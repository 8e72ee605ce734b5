// The helpers that read the session.
#include "session/session.h"

#include "config/config_file.h"
#include "modem/modem_file.h"
#include "tables/permissions.h"

unsigned startupTimeout(const Session &session) {
  const int16_t timeout = session.settings().startupTimeout;
  return static_cast<unsigned>(timeout > 0 ? timeout : 0);
}

const char *ourName(const Session &session) {
  if (session.security != nullptr && session.security->myname != nullptr) return session.security->myname;
  return node.nodename != nullptr ? node.nodename : "";
}

const char *viaName(const Session &session) {
  if (session.host != nullptr && session.host->via != nullptr) return session.host->via;
  return session.remoteName.c_str();
}

void setHostStatus(Session &session, HostStatusCode status) {
  if (session.host != nullptr) session.host->stats.status = status;
}
