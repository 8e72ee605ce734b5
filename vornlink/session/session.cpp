// The shared state of the conversation in progress and its helpers.
#include "session/session.h"

#include "config/config_file.h"
#include "modem/modem_file.h"
#include "tables/permissions.h"

HostEntry *currentHost = nullptr;
std::string remoteName;
std::vector<std::string> systemFields;

unsigned startupTimeout() {
  const int16_t timeout = sessionModem().settings.startupTimeout;
  return static_cast<unsigned>(timeout > 0 ? timeout : 0);
}

const char *ourName() {
  if (currentSecurity != nullptr && currentSecurity->myname != nullptr) return currentSecurity->myname;
  return node.nodename != nullptr ? node.nodename : "";
}

const char *viaName() {
  if (currentHost != nullptr && currentHost->via != nullptr) return currentHost->via;
  return remoteName.c_str();
}

void setHostStatus(HostStatusCode status) {
  if (currentHost != nullptr) currentHost->stats.status = status;
}

Modem &sessionModem() {
  // Never destroyed: the run's end still hangs it up.
  static Modem *modem = new Modem;
  return *modem;
}

ProtocolContext &sessionProtocol() {
  static ProtocolContext *context = new ProtocolContext;
  return *context;
}
