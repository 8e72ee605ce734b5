/*
 * Turns a Debian uucp configuration into a new directory of configuration files and then checks
 * the result. importUucpCommand reads the old node, has convertUucpNode build all file texts in
 * memory, and only then lets writeImportedNode touch the target, so a source that cannot be read
 * leaves nothing behind. Whatever is dropped or changed on the way is gathered as notes in the
 * ImportedNode and printed after the writing succeeded. The password hash is handed in as a
 * function, and an empty result from it means failure.
 */
#include "uucp_import.h"

#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config_check.h"
#include "uucp_chat.h"
#include "uucp_systems.h"

namespace {

enum : int { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 4 };

std::string localNodeName() {
  // Zeroed and filled to one byte less than its size, so the name is terminated even when it was
  // cut.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "uucp";
  std::string name = host;
  // Up to the first dot: mars.example.org gives mars. Without a dot, find returns npos and the
  // whole name stays.
  return name.substr(0, name.find('.'));
}

std::string accountLine(const std::string &login, const std::string &password, const std::string &home) {
  unsigned long uid = 0, gid = 0;
  if (const struct passwd *uucp = getpwnam("uucp")) {
    uid = uucp->pw_uid;
    gid = uucp->pw_gid;
  }
  // The seven fields of a passwd line, with "uucp" in the last one where a shell would stand. All
  // imported accounts share one pair of ids and differ by login.
  return login + ":" + password + ":" + std::to_string(uid) + ":" + std::to_string(gid) + ":" + login +
         " (imported):" + home + ":uucp\n";
}

}  // namespace

std::string hashPassword(const std::string &clear) {
  // On the heap because crypt_data is tens of kilobytes in size.
  auto data = std::make_unique<crypt_data>();
  char random[16];
  // A short read counts as failure too, so that no salt is made from a partly filled buffer.
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return {};
  const char *setting =
      crypt_gensalt_rn("$6$", 0, random, sizeof random, data->setting, sizeof data->setting);
  if (setting == nullptr) return {};
  const char *hashed = crypt_r(clear.c_str(), setting, data.get());
  // crypt_r may report failure by a string starting with "*" as well as by null. The return below
  // copies the hash before data is freed.
  if (hashed == nullptr || hashed[0] == '*') return {};
  return hashed;
}

ImportedNode convertUucpNode(const UucpNode &node, const PasswordHasher &hash) {
  ImportedNode out;
  // leftOut and reasons run in parallel: reasons[i] explains leftOut[i], so both must be filled
  // together.
  for (size_t i = 0; i < node.leftOut.size(); ++i)
    out.notes.add(node.leftOut[i].where, node.leftOut[i].keyword() + ": " + node.reasons[i]);
  // An entry reads "file: cause" and is split at the first ": ", which must be present: "Port:
  // Permission denied" becomes a note on Port saying "cannot be read: Permission denied".
  for (const std::string &file : node.unreadable)
    out.notes.add({file.substr(0, file.find(": ")), 0}, "cannot be read" + file.substr(file.find(": ")));
  out.nodename = node.nodename.empty() ? localNodeName() : node.nodename;

  ModemFileSet modems;
  // Fills modems and adds notes as it goes, so it has to run before modems.files() is taken at the
  // end.
  const ConvertedSystems systems = convertSystems(node, modems, out.notes);

  // Accounts: every login of the passwd files (hashed), then the logins
  // systems must use that have none (locked).
  std::vector<std::string> logins;
  // Shared by both loops below, so that a login with a line of its own is not added a second time
  // as a locked one.
  std::set<std::string> seen;
  out.passwd =
      "# passwd -- imported from Debian uucp by vornstat import-uucp; the passwords\n"
      "# are stored in crypt(3) form.\n";
  for (const UucpAccount &account : node.accounts) {
    if (!seen.insert(account.login).second) {
      out.notes.add(account.where, "login " + account.login + " is listed again: the first line counts");
      continue;
    }
    logins.push_back(account.login);
    // No hash has this form, so no password matches it; it stays for an account without a password
    // and returns when hashing fails.
    std::string stored = "*";
    if (!account.hasPassword) {
      out.notes.add(account.where, "login " + account.login + " has no password: the account is locked");
    } else {
      // Decoded first, so that the hash is of the real bytes: a\040b is hashed as "a b".
      stored = hash(decodeUucpEscapes(account.password));
      if (stored.empty()) {
        out.notes.add(account.where,
                      "the password of " + account.login + " could not be hashed: the account is locked");
        stored = "*";
      }
    }
    out.passwd += accountLine(account.login, stored, node.pubdir);
  }
  for (const SystemPermissions &system : systems.permissions) {
    // The insert also marks the login, so two systems naming the same one yield one line and one
    // note. These logins are not added to the list, which keeps to the passwd files for
    // permissionsText.
    if (system.login.empty() || !seen.insert(system.login).second) continue;
    out.notes.add(system.loginAt,
                  "called-login " + system.login +
                      " has no password in the passwd files (a system account?): the account is locked");
    out.passwd += accountLine(system.login, "*", node.pubdir);
  }
  std::set<std::string> known;
  for (const UucpSystem &system : node.systems) known.insert(system.name);
  out.permissions = permissionsText(systems.permissions, logins, known, out.notes);

  out.systems =
      "# systems -- imported from Debian uucp by vornstat import-uucp: one line per\n"
      "# system and alternate (name when modem speed address protocols script).\n";
  for (const std::string &line : systems.lines) out.systems += line + "\n";

  // The mail domain is made up from the node name: mars gives domain=mars.uucp and mailserv=mars.
  out.vornRc = "# vorn.rc -- imported from the Debian uucp configuration in " + node.directory +
               "\n# by vornstat import-uucp. Debian's uucp has no mail domain: set yours.\n"
               "nodename=" +
               out.nodename + "\ndomain=" + out.nodename + ".uucp\nmailserv=" + out.nodename +
               "\npostmaster=postmaster\npubdir=" + node.pubdir + "\noptions=syslog\n";
  if (!systems.answerModem.empty()) out.vornRc += "inmodem=" + systems.answerModem + "\n";
  if (!systems.commandPaths.empty()) {
    out.vornRc += "commandpath=" + *systems.commandPaths.begin() + "\n";
    if (systems.commandPaths.size() > 1)
      out.notes.add({node.directory, 0},
                    "systems have different command-path lists: the first is commandpath of vorn.rc");
  }
  // Zero or less writes no line, leaving the limit unset.
  if (node.maxUuxqts > 0) out.vornRc += "maximumvornexec=" + std::to_string(node.maxUuxqts) + "\n";
  out.userRc =
      "# uucp.rc -- the account that runs the daemon.\nmailbox=uucp\nname=UUCP transfer daemon\nhome=" +
      node.pubdir + "\n";
  out.modems = modems.files();
  return out;
}

namespace {

bool writeFile(const std::string &path, const std::string &text, mode_t mode, std::string &problem) {
  // O_EXCL refuses a name that exists already, a symbolic link included.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    problem = path + ": " + strerror(errno);
    return false;
  }
  // The mode given to open is reduced by the umask; with 077 a file meant to be 0644 would end as
  // 0600.
  bool ok = fchmod(fd, mode) == 0;
  // write may take only part of the text, so it goes on from done. An interrupted call is
  // repeated, and a return of 0 ends the loop as a failure. An empty text writes nothing and
  // succeeds.
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only here.
  if (close(fd) != 0) ok = false;
  if (!ok) problem = path + ": " + strerror(errno);
  return ok;
}

// A directory that does not exist (made) or is empty.
bool emptyDirectory(const std::string &directory, std::string &problem) {
  // Creating first and asking afterwards leaves no gap between a test and the mkdir.
  if (mkdir(directory.c_str(), 0755) == 0) return true;
  if (errno != EEXIST) {
    problem = directory + ": " + strerror(errno);
    return false;
  }
  DIR *dir = opendir(directory.c_str());
  if (dir == nullptr) {
    problem = directory + ": " + strerror(errno);
    return false;
  }
  bool empty = true;
  for (const struct dirent *entry; (entry = readdir(dir)) != nullptr;)
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) empty = false;
  closedir(dir);
  if (!empty) problem = directory + " is not empty: nothing written";
  return empty;
}

}  // namespace

// Stops at the first failure and removes nothing, so a partly filled directory stays and is
// refused as not empty at the next try.
bool writeImportedNode(const ImportedNode &node, const std::string &directory, std::string &problem) {
  if (!emptyDirectory(directory, problem)) return false;
  // The modes follow the contents: passwd holds the hashes, and the scripts in systems can hold
  // passwords for calling out. The texts are references into node, not copies.
  const struct {
    const char *name;
    const std::string &text;
    mode_t mode;
  } files[] = {
      {"vorn.rc", node.vornRc, 0644}, {"uucp.rc", node.userRc, 0644},       {"systems", node.systems, 0640},
      {"passwd", node.passwd, 0600},  {"permissn", node.permissions, 0644},
  };
  for (const auto &file : files)
    if (!writeFile(directory + "/" + file.name, file.text, file.mode, problem)) return false;
  for (const ModemFileText &modem : node.modems)
    if (!writeFile(directory + "/" + modem.name + ".MDM", modem.text, 0644, problem)) return false;
  if (mkdir((directory + "/spool").c_str(), 0755) != 0) {
    problem = directory + "/spool: " + strerror(errno);
    return false;
  }
  return true;
}

int importUucpCommand(const std::vector<std::string> &operands) {
  if (operands.size() != 2) {
    fputs("vornstat: usage: vornstat import-uucp UUCPDIR NEWDIR\n", stderr);
    return EXIT_USAGE;
  }
  UucpNode node;
  std::string problem;
  if (!readUucpNode(operands[0], node, problem)) {
    fprintf(stderr, "vornstat: %s\n", problem.c_str());
    return EXIT_FAILED;
  }
  std::string target = operands[1];
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  // Made absolute because the path goes into the environment below: "new" in /home becomes
  // /home/new.
  if (target[0] != '/') {
    char here[4096];
    if (getcwd(here, sizeof here) != nullptr) target = std::string(here) + "/" + target;
  }
  const ImportedNode imported = convertUucpNode(node, hashPassword);
  if (!writeImportedNode(imported, target, problem)) {
    fprintf(stderr, "vornstat: %s\n", problem.c_str());
    return EXIT_FAILED;
  }
  for (const ImportNote &note : imported.notes.all()) printf("%s\n", note.line().c_str());
  printf("%zu item%s not carried over; %s written for node %s\n", imported.notes.all().size(),
         imported.notes.all().size() == 1 ? "" : "s", target.c_str(), imported.nodename.c_str());
  fflush(stdout);
  // The check reads what VORNSYSRC and VORNUSRRC name, as the daemon would.
  setenv("VORNSYSRC", (target + "/vorn.rc").c_str(), 1);
  // The final 1 replaces a value already in the environment; otherwise the check could read
  // another node's files.
  setenv("VORNUSRRC", (target + "/uucp.rc").c_str(), 1);
  printf("vornstat check of %s/vorn.rc:\n", target.c_str());
  // A check that finds faults makes the command fail, yet the written files stay for correction.
  return reportCheck(checkConfiguration(), false, false, stdout) == 0 ? EXIT_OK : EXIT_FAILED;
}
