/*
 * Runs whole file transfer conversations between two nodes, each in a forked process with its own
 * configuration, tables and log. A Node writes its configuration files and queues work; converse
 * then joins two nodes by a line, directly or through a proxy process that adds noise or cuts the
 * line, and waits for both under one deadline. Each end loads its node, identifies its peer, runs
 * the conversation and leaves its counts in a file that Node::result reads back. scriptedMaster
 * puts a scripted protocol speaker in the caller's place. Since node, the tables and the log are
 * process-wide, loading a node belongs in a child.
 */
#include "support/testline.h"
#include "support/transfer_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "session/conversation.h"
#include "transfer/transfer_log.h"
#include "session/session.h"
#include "config/config_file.h"
#include "protocols/protocol.h"
#include "transfer/transfer.h"
#include "files/files.h"
#include "tables/hosts.h"
#include "tables/spool_names.h"
#include "log/log.h"
#include "modem/modem_file.h"
#include "tables/permissions.h"
#include "config/string_pool.h"
#include "support/protocol_harness.h"
#include "tables/users.h"
#include "support/wake.h"

namespace fs = std::filesystem;

namespace xfer_test {

namespace {

// The steady clock keeps deadlines unmoved when the system time is changed.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Stands in as the protocol context's sleeper, so that the pauses it asks for take no time.
void noSleep(unsigned) {}

const char *pooled(const std::string &s) { return NEWSTR(s.c_str()); }

// Signal handler for SIGUSR1. The flag is set before the wake-up, so that whoever is woken finds
// it already true.
void onStop(int) {
  terminateProcessing = true;
  wakeUp();
}

// The transfer log of the node loaded in this process.
TransferLog &nodeTransferLog() {
  // One log per process, which loadNode closes before it decides whether to open it, so a second
  // load does not keep the earlier node's file.
  static TransferLog log;
  return log;
}

// Loads the node's configuration and tables in a child process and sends
// its log to the node's log file.
bool loadNode(const Node &end, Session &session) {
  const int err = open(end.path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (err >= 0) {
    dup2(err, STDERR_FILENO);
    close(err);
  }
  // These must be set before the configuration is loaded. Node::queue sets the same ones, so that
  // the queueing program and the conversation work on the same node.
  setenv("VORNSYSRC", end.path("vorn.rc").c_str(), 1);
  setenv("VORNUSRRC", end.path("user.rc").c_str(), 1);
  unsetenv("VORNDEBUG");
  resetConfiguration();
  if (!loadConfiguration(B_VORNLINK)) return false;
  FILE *log = fopen(end.path("log.txt").c_str(), "a");
  if (log == nullptr) return false;
  // Unbuffered, so that an end killed at its time limit still leaves its last lines.
  setvbuf(log, nullptr, _IONBF, 0);
  logStream = log;
  debugLevel = end.debug;
  resetSecurity();
  resetHostTable();
  resetUserTable();
  if (!LoadSecurity()) return false;
  harness::setModemDefaults();
  // The node's own values come after the defaults, which would otherwise overwrite them:
  // fPacketTimeout, for one, goes from 20 to 2 here.
  testline::settings().xferBufSize = end.transferBuffer;
  testline::settings().device = "testline";
  testline::settings().fPacketTimeout = 2;
  session.protocol.sleeper = noSleep;
  nodeTransferLog().close();
  // With syslog off or multitask on the log stays closed, and the session is still given it.
  if (node.options[F_SYSLOG] && !node.options[F_MULTITASK]) nodeTransferLog().open();
  session.transferLog = &nodeTransferLog();
  PushDir(node.spooldir);
  return true;
}

// Who the peer is for the conversation, as the handshake and login leave it.
bool identifyPeer(const Node &end, bool caller, Session &session) {
  if (end.anonymousPeer) {
    session.host = CHECK_NAME("*anonymous");
    session.remoteName = "*anonymous";
    // The handshake names an anonymous caller by its own word for itself.
    if (session.host != nullptr) session.host->via = pooled(end.peer);
  } else {
    session.host = CHECK_REAL(end.peer.c_str());
    if (session.host != nullptr) {
      session.remoteName = session.host->hostname;
      session.host->via = session.host->hostname;
    }
  }
  if (session.host == nullptr) return false;
  if (caller) {
    // The caller's rights come from the host it calls, the answerer's from the login the peer
    // would use. For the peer "beta" that is the user "Ubeta", the name configure writes to
    // passwd.
    session.security = GetSecurity(session.host);
  } else {
    const UserEntry *user = checkuser(("U" + end.peer).c_str());
    session.security = user != nullptr ? user->security : nullptr;
  }
  if (session.security == nullptr) return false;
  // The counts start from zero for this conversation, since runEnd reports them as they stand at
  // its end.
  session.stats = HostStats{};
  session.host->stats.status = HostStatusCode::inConversation;
  return true;
}

// The exit code tells where an end failed: 10 for loading, 11 for the peer, 12 for an unknown
// protocol letter, and 99 from forkEnd for an exception. Zero means only that the conversation ran
// to its end; how it went is in result.txt.
int runEnd(const Node &end, bool caller, int fd, char letter, char grade, const Conversation *how = nullptr) {
  Session session(testline::modem());
  if (!loadNode(end, session)) return 10;
  if (!identifyPeer(end, caller, session)) return 11;
  const ProtocolEntry *row = findProtocol(letter);
  if (row == nullptr) return 12;
  session.protocol.use(*row);
  if (how != nullptr) {
    session.fileDigests = how->fileDigests;
    session.checkedSegments = how->checkedSegments;
    session.features = how->features;
    // Zero or less keeps the timeout that loadNode set.
    if (how->gPacketTimeout > 0)
      testline::settings().gPacketTimeout = static_cast<int16_t>(how->gPacketTimeout);
  }
  testline::useDescriptor(fd);
  // Installed before the conversation starts, so that a test can stop an end through the process
  // ids given to its watch function.
  signal(SIGUSR1, onStop);
  process(session, caller, grade);
  std::ofstream out(end.path("result.txt"), std::ios::trunc);
  // Node::result reads these five values in this order, so both must change together.
  out << session.stats.filesSent << ' ' << session.stats.filesReceived << ' ' << session.stats.bytesSent
      << ' ' << session.stats.bytesReceived << ' ' << static_cast<int>(session.host->stats.status) << '\n';
  return 0;
}

// Runs body in a child that first closes the descriptors it does not own. A socket reports end of
// file only when every copy of its other end is closed, so a forgotten one would hide a hang-up.
pid_t forkEnd(const std::vector<int> &closeFds, const std::function<int()> &body) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  for (int fd : closeFds)
    if (fd >= 0) close(fd);
  wakeAfterFork();
  // Writing to a line the peer has closed then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  int rc = 99;
  try {
    rc = body();
  } catch (...) {
  }
  fflush(nullptr);
  // Leaves without the parent's exit handlers and static destructors, hence the flush just before.
  _exit(rc);
}

// Forwards between the caller's side and the answerer's side; after limit
// bytes in the watched direction it closes both (or stalls until killed).
void cutProxy(int callerSide, int answererSide, long limit, bool towardCaller, bool stall) {
  long counted = 0;
  char buffer[4096];
  for (;;) {
    struct pollfd p[2] = {{callerSide, POLLIN, 0}, {answererSide, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error is read as well: the read takes any bytes still waiting, then returns
      // zero or an error, which ends the proxy.
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(p[i].fd, buffer, sizeof buffer);
      if (n <= 0) return;
      const int to = i == 0 ? answererSide : callerSide;
      size_t pass = static_cast<size_t>(n);
      // Index 1 is data from the answerer, thus on its way to the caller. Only the watched
      // direction is counted; the other passes freely until the cut.
      const bool watched = (i == 1) == towardCaller;
      bool cut = false;
      if (watched) {
        // The cut falls on the exact byte: with a limit of 5000, 4096 counted and 2000 just read,
        // 904 are passed on. A limit of 0 lets nothing through and cuts at the first watched data.
        if (counted + n >= limit) {
          pass = static_cast<size_t>(limit - counted);
          cut = true;
        }
        counted += static_cast<long>(pass);
      }
      if (!writeAll(to, buffer, pass)) return;
      if (cut) {
        // While the proxy sleeps its descriptors stay open, so the ends meet silence rather than
        // end of file.
        if (stall)
          for (;;) pause();
        close(callerSide);
        close(answererSide);
        return;
      }
    }
  }
}

// The deadline is a point on nowMs's clock, not a duration. The child is looked at before the time
// is, so a deadline of 0 still collects one that has already exited and kills one that has not.
int reap(pid_t pid, long long deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 || nowMs() >= deadline) break;
    usleep(2000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// importPath as the node computes it.
std::string mapForNode(const Node &end, const std::string &name) {
  // importPath works from the process-wide node, which in the test program is not this one. Its
  // fields are lent this node's values for the call and put back, whether the name could be mapped
  // or not; an unmapped name gives an empty string.
  const char *savedNode = node.nodename, *savedSpool = node.spooldir, *savedCharset = node.charset;
  node.nodename = pooled(end.name);
  node.spooldir = pooled(end.path("spool"));
  node.charset = nullptr;
  std::string local;
  const bool ok = importPath(local, name.c_str(), end.peer.c_str());
  node.nodename = savedNode;
  node.spooldir = savedSpool;
  node.charset = savedCharset;
  return ok ? end.path("spool/" + local) : std::string();
}

}  // namespace

// Replaces the calling process's standard error, environment, log and tables, and puts none of
// them back.
bool loadNodeHere(const Node &end, bool caller, Session &session) {
  return loadNode(end, session) && identifyPeer(end, caller, session);
}

// ---- files ----

void writeBytes(const std::string &path, const std::vector<unsigned char> &bytes) {
  writeFile(path, std::string(bytes.begin(), bytes.end()));
}

std::vector<unsigned char> readBytes(const std::string &path) {
  const std::string text = readFile(path);
  return std::vector<unsigned char>(text.begin(), text.end());
}

bool exists(const std::string &path) {
  struct stat info;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

// Paths are relative to the directory and sorted, because the iteration order is unspecified. A
// directory that cannot be opened gives an empty list.
std::vector<std::string> filesBelow(const std::string &directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(directory, error); !error && it != fs::end(it);
       it.increment(error))
    if (it->is_regular_file()) names.push_back(fs::relative(it->path(), directory).string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> tempFilesBelow(const std::string &directory) {
  std::vector<std::string> temps;
  for (const std::string &name : filesBelow(directory)) {
    const std::string base = fs::path(name).filename().string();
    // Something must stand between prefix and suffix: "vorn.tmp" has exactly 8 characters and is
    // left out, "vorn12.tmp" has 10 and counts. The length test also keeps the substr position
    // from wrapping on short names.
    if (base.rfind("vorn", 0) == 0 && base.size() > 8 && base.substr(base.size() - 4) == ".tmp")
      temps.push_back(name);
  }
  return temps;
}

size_t countOf(const std::string &text, const std::string &what) {
  size_t count = 0;
  // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++count;
  return count;
}

// ---- nodes ----

Node::Node(const std::string &base, const std::string &name_, const std::string &peer_)
    : root(base + "/" + name_), name(name_), peer(peer_) {
  for (const char *d : {"spool", "pub", "data", "recv", "tmp"}) fs::create_directories(root + "/" + d);
  // Must precede configure, which writes this line to the systems file.
  systemsLine = peer + " Any tcp - localhost gGftev";
  configure();
}

// Writes all the node's configuration files anew from its members, so a member changed later takes
// effect at the next call. The config text is appended to vorn.rc, while a permissions text
// replaces the default entry.
void Node::configure(const std::string &permissions, const std::string &config) {
  std::string options = syslogOn ? "syslog" : "nosyslog";
  if (multitask) options += " multitask";
  writeFile(path("vorn.rc"),
            "nodename=" + name + "\ndomain=" + name + ".test\nmailserv=" + name +
                "\npostmaster=postmaster\nspooldir=" + path("spool") + "\npubdir=" + path("pub") +
                "\ntempdir=" + path("tmp") + "\nsystems=" + path("systems") + "\npasswd=" + path("passwd") +
                "\npermissions=" + path("permissn") + "\noptions=" + options + "\n" + config);
  writeFile(path("user.rc"), "mailbox=uucp\nname=UUCP daemon\nhome=" + path("pub") +
                                 "\nfirstGrade=" + std::string(1, firstGrade) + "\n");
  writeFile(path("systems"), systemsLine + "\n");
  writeFile(path("passwd"), "U" + peer + ":*:601:600:" + peer + ":" + path("pub") + ":uucp\n");
  const std::string dirs = path("pub") + ":" + path("data") + ":" + path("recv");
  writeFile(path("permissn"), !permissions.empty()
                                  ? permissions + "\n"
                                  : "MACHINE=" + peer + " LOGNAME=U" + peer + " READ=" + dirs +
                                        " WRITE=" + dirs + " REQUEST=yes SENDFILES=yes\n");
}

int Node::queue(const std::vector<std::string> &arguments, std::string *output) const {
  int out[2];
  if (pipe(out) != 0) return -1;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    setenv("VORNSYSRC", path("vorn.rc").c_str(), 1);
    setenv("VORNUSRRC", path("user.rc").c_str(), 1);
    unsetenv("VORNDEBUG");
    // The pointers refer to the caller's strings, which live until execv replaces the process;
    // execv needs the closing null.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(VORNQ_PATH));
    for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(VORNQ_PATH, argv.data());
    // Reached only when execv failed; 127 is the shell's code for a command not found.
    _exit(127);
  }
  // The parent's copy of the writing end must go, or the read loop would never see end of file.
  close(out[1]);
  std::string text;
  char buffer[1024];
  // The output is drained before the child is waited for, since a child blocked on a full pipe
  // would never exit. The 30 seconds below start only after that.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  if (output != nullptr) *output = text;
  return reap(pid, nowMs() + 30000);
}

// Returns the path of the file written, or an empty string, with nothing written, when the work
// name cannot be mapped.
std::string Node::queueLines(const std::string &workName, const std::string &lines) const {
  const std::string file = mapForNode(*this, workName);
  if (!file.empty()) writeFile(file, lines);
  return file;
}

std::string Node::spoolData(const std::string &dataName, const std::vector<unsigned char> &bytes) const {
  const std::string file = mapForNode(*this, dataName);
  if (!file.empty()) writeBytes(file, bytes);
  return file;
}

std::string Node::spooled(const std::string &name) const { return mapForNode(*this, name); }

std::vector<std::string> Node::workFiles() const {
  // The peer's spool directory is looked up by at most the first eight characters of its name:
  // "longpeername" is found under "longpeer".
  return filesBelow(path("spool/" + peer.substr(0, 8) + "/C"));
}

EndResult Node::result() const {
  EndResult r;
  std::istringstream in(readFile(path("result.txt")));
  // An end that wrote no complete line leaves reported false, which tells it apart from one that
  // transferred nothing.
  if (in >> r.filesSent >> r.filesReceived >> r.bytesSent >> r.bytesReceived >> r.status) r.reported = true;
  return r;
}

// ---- conversations ----

Outcome converse(const Node &caller, const Node &answerer, const Conversation &how) {
  Outcome outcome;
  // A cutAfter of 0 already asks for a proxy. When noise is given too, the noise proxy runs and
  // the cut is not used.
  const bool proxied = how.noiseToAnswerer != nullptr || how.cutAfter >= 0;
  int callerFd = -1, answererFd = -1, proxyCaller = -1, proxyAnswerer = -1;
  if (proxied) {
    // A proxied conversation takes two socketpairs, whatever transport was asked for, with the
    // proxy holding the inner end of each.
    if (!testline::makeLine(testline::Transport::socketpair, &callerFd, &proxyCaller)) return outcome;
    if (!testline::makeLine(testline::Transport::socketpair, &proxyAnswerer, &answererFd)) return outcome;
  } else if (!testline::makeLine(how.transport, &callerFd, &answererFd)) {
    return outcome;
  }
  const std::vector<int> all = {callerFd, answererFd, proxyCaller, proxyAnswerer};
  // Lists the descriptors a child must close: all but the ones it keeps.
  auto except = [&all](std::initializer_list<int> keep) {
    std::vector<int> others;
    for (int fd : all)
      if (std::find(keep.begin(), keep.end(), fd) == keep.end()) others.push_back(fd);
    return others;
  };

  pid_t proxy = -1;
  if (proxied) {
    proxy = forkEnd(except({proxyCaller, proxyAnswerer}), [&]() {
      if (how.noiseToAnswerer != nullptr)
        noise::runProxy(proxyCaller, proxyAnswerer, *how.noiseToAnswerer,
                        how.noiseToCaller != nullptr ? *how.noiseToCaller : noise::Settings{});
      else
        cutProxy(proxyCaller, proxyAnswerer, how.cutAfter, how.cutToCaller, how.stall);
      return 0;
    });
  }
  const pid_t callerPid = forkEnd(except({callerFd}), [&]() {
    return runEnd(caller, true, callerFd, how.letter, how.callerGrade, &how);
  });
  const pid_t answererPid = forkEnd(except({answererFd}), [&]() {
    return runEnd(answerer, false, answererFd, how.letter, how.answerGrade, &how);
  });
  // The parent lets go of its copies, or neither end would notice the other closing the line.
  for (int fd : all)
    if (fd >= 0) close(fd);

  const long long deadline = nowMs() + how.limitSeconds * 1000LL;
  bool callerDone = false, answererDone = false;
  while (!(callerDone && answererDone) && nowMs() < deadline) {
    int status;
    // An end already collected is not waited for again, as its process id no longer belongs to it.
    if (!callerDone && waitpid(callerPid, &status, WNOHANG) == callerPid) {
      callerDone = true;
      outcome.callerExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (!answererDone && waitpid(answererPid, &status, WNOHANG) == answererPid) {
      answererDone = true;
      outcome.answererExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Called on every round, about every 2 ms, even after one of the two ends has exited.
    if (how.watch) how.watch(callerPid, answererPid);
    // A stalled line is taken away once one end has given up, so that the
    // other notices at once instead of waiting out its protocol's timeouts.
    if (how.stall && proxy > 0 && (callerDone || answererDone)) kill(proxy, SIGKILL);
    usleep(2000);
  }
  // The time is up, so a deadline of 0 gives one last look and then kills; the exit code is -1 for
  // an end that had to be killed.
  if (!callerDone) outcome.callerExit = reap(callerPid, 0);
  if (!answererDone) outcome.answererExit = reap(answererPid, 0);
  if (proxy > 0) {
    // A noise proxy ends by itself once both sides closed; a cut or
    // stalled one is stopped.
    if (how.noiseToAnswerer == nullptr) kill(proxy, SIGKILL);
    reap(proxy, nowMs() + 5000);
  }
  return outcome;
}

bool scriptedMaster(const Node &answerer, char letter, const std::vector<Exchange> &script, std::string *why,
                    unsigned features) {
  int masterFd = -1, answererFd = -1;
  if (!testline::makeLine(testline::Transport::socketpair, &masterFd, &answererFd)) return false;
  const std::string report = answerer.path("script.txt");
  // An old report must not survive, or a master that died early would pass with the previous run's
  // "ok".
  unlink(report.c_str());
  const pid_t master = forkEnd({answererFd}, [&]() {
    const int err = open(answerer.path("script-stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err >= 0) dup2(err, STDERR_FILENO);
    logStream = nullptr;
    debugLevel = 0;
    harness::setModemDefaults();
    testline::protocol().sleeper = noSleep;
    testline::protocol().use(*findProtocol(letter));
    testline::useDescriptor(masterFd);
    std::string failures;
    if (testline::protocol().openpk(true) != PROTO_OK) failures += "openpk failed\n";
    std::vector<char> reply(4096);
    for (const Exchange &step : script) {
      if (!failures.empty()) break;
      if (testline::protocol().wrmsg(step.send.c_str()) != PROTO_OK) {
        failures += "wrmsg of \"" + step.send + "\" failed\n";
        break;
      }
      // A step without an expected reply only sends; its data, if any, is skipped as well.
      if (step.expect.empty()) continue;
      if (testline::protocol().rdmsg(reply.data(), reply.size()) != PROTO_OK) {
        failures += "no reply to \"" + step.send.substr(0, 60) + "\"\n";
        break;
      }
      // A wrong reply is noted without leaving the loop here; the test at the top of the next
      // round stops the script.
      if (step.expect != reply.data())
        failures += "reply to \"" + step.send.substr(0, 60) + "\" was \"" + reply.data() + "\", expected \"" +
                    step.expect + "\"\n";
      if (step.data.empty() || !failures.empty()) continue;
      ProtocolContext &proto = testline::protocol();
      bool sent = proto.filepkt(true, step.data.size()) == PROTO_OK;
      for (size_t done = 0; sent && done < step.data.size();) {
        // Data goes in packets of at most the agreed size: 1500 bytes at a sendPacketSize of 1024
        // make one of 1024 and one of 476.
        const unsigned chunk =
            static_cast<unsigned>(std::min<size_t>(step.data.size() - done, proto.sendPacketSize));
        sent = proto.sendpkt(step.data.data() + done, chunk) == PROTO_OK;
        done += chunk;
      }
      // The end of the file is sent only when every packet went out.
      if (!sent || proto.eofpkt() != PROTO_OK) {
        failures += "the data of \"" + step.send.substr(0, 60) + "\" did not go\n";
        break;
      }
      if (proto.rdmsg(reply.data(), reply.size()) != PROTO_OK) {
        failures += "no answer to the data of \"" + step.send.substr(0, 60) + "\"\n";
        break;
      }
      if (step.afterData != reply.data())
        failures += "answer to the data of \"" + step.send.substr(0, 60) + "\" was \"" + reply.data() +
                    "\", expected \"" + step.afterData + "\"\n";
    }
    // Reached after a failed step too, so the protocol is closed before the report is written.
    testline::protocol().closepk();
    writeFile(report, failures.empty() ? "ok" : failures);
    return 0;
  });
  Conversation how;
  how.features = features;
  const pid_t slave =
      forkEnd({masterFd}, [&]() { return runEnd(answerer, false, answererFd, letter, 'z', &how); });
  close(masterFd);
  close(answererFd);
  // One minute for both ends together: the second wait gets what the first left over.
  const long long deadline = nowMs() + 60000;
  const int masterExit = reap(master, deadline);
  const int slaveExit = reap(slave, deadline);
  const std::string text = readFile(report);
  if (why != nullptr)
    *why = text + " (master exit " + std::to_string(masterExit) + ", answerer exit " +
           std::to_string(slaveExit) + ")";
  // The report alone is not enough, since the answerer could still fail after the master has
  // written "ok".
  return text == "ok" && masterExit == 0 && slaveExit == 0;
}

}  // namespace xfer_test
