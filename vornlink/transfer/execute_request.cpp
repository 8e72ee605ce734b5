// The E command, both sides: a job's data file and its execute file sent
// as one request, and the execute file written for one received.
#include "transfer/execute_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/config_file.h"
#include "exec/execute_file.h"
#include "exec/execution_spool.h"
#include "exec/work_file.h"
#include "files/files.h"
#include "log/fatal.h"
#include "log/log.h"
#include "session/features.h"
#include "session/session.h"
#include "support/string_util.h"
#include "tables/spool_names.h"
#include "transfer/requests.h"
#include "transfer/transfer.h"

namespace {

// The longest E sent: any receiver reads a command this long (a job too
// long for it goes as an S and its execute file).
constexpr size_t EXECUTE_REQUEST_LIMIT = 1000;

// A word that can stand in a request field unquoted.
bool plainWord(const std::string &word) {
  if (word.empty()) return false;
  for (const char c : word)
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == 0x7F) return false;
  return true;
}

// A spool file's name as importPath gives it, from anywhere.
std::string inSpool(const std::string &local) {
  if (!local.empty() && local[0] == '/') return local;
  return std::string(node.spooldir != nullptr ? node.spooldir : ".") + "/" + local;
}

// Reads the next line of the work file; false at its end.
bool readWorkLine(FILE *work, std::string &line) {
  char *text = nullptr;
  size_t room = 0;
  const ssize_t got = getline(&text, &room, work);
  if (got < 0) {
    free(text);
    return false;
  }
  line.assign(text, static_cast<size_t>(got));
  free(text);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return true;
}

// The job an E can carry: its one file is the data file, as standard
// input; nothing goes back; notices as the E's options say them.
bool carriedByE(const ExecuteFile &job, const std::string &dataName) {
  if (job.required.size() != 1 || job.required[0].file != dataName || !job.required[0].name.empty() ||
      job.input != dataName)
    return false;
  if (!job.output.empty() || !job.statusFile.empty() || job.noticeOnSuccess || job.returnInput ||
      job.execRequested || job.command.empty())
    return false;
  if (!job.requester.empty() && !plainWord(job.requester)) return false;
  for (const std::string &word : job.command)
    if (!plainWord(word)) return false;
  return true;
}

}  // namespace

void takeUpExecute(Session &session) {
  TransferState &xfer = session.xfer;
  const Request &data = xfer.request;
  FILE *work = session.scan.workFile.get();
  if ((session.features & FEATURE_EXECUTE) == 0 || (session.features & FEATURE_SIZES) == 0 || work == nullptr)
    return;
  if (data.verb != 'S' || data.dataFile == DIRECT_DATA_FILE || data.destination.compare(0, 2, "D.") != 0 ||
      !isSpoolName(data.destination) || !plainWord(data.source) || !plainWord(data.user) ||
      !plainWord(data.dataFile))
    return;
  const off_t position = ftello(work);
  if (position < 0) return;
  std::string line;
  Request next;
  std::string reason;
  ExecuteFile job;
  std::string text;
  std::string problem;
  const bool usable = readWorkLine(work, line) && parseRequest(line, next, reason) && next.verb == 'S' &&
                      next.destination.compare(0, 2, "X.") == 0 && next.dataFile != DIRECT_DATA_FILE &&
                      readQueuedDataFile(remote(session), next.dataFile, session.scan.workFileOwner,
                                         EXECUTE_FILE_LIMIT, text) &&
                      parseExecuteFile(text, job, problem) && carriedByE(job, data.destination);
  if (usable) {
    std::string options = "C";
    if (job.noNotice) options += 'N';
    if (job.noticeOnFailure) options += 'Z';
    if (!job.requester.empty()) options += 'R';
    if (job.shellRequested) options += 'e';
    std::string command;
    for (const std::string &word : job.command) command += (command.empty() ? "" : " ") + word;
    xfer.execute.workLine = line;
    xfer.execute.dataFile = next.dataFile;
    xfer.execute.options = options;
    xfer.execute.notify = job.requester;
    xfer.execute.command = command;
    if (executeWireRequest(session, UINT64_MAX).size() <= EXECUTE_REQUEST_LIMIT) {
      printmsg(4, "takeUpExecute: %s and %s go as one E", data.destination.c_str(), next.destination.c_str());
      return;
    }
    xfer.execute = {};
  }
  // Not a job for an E: the work file goes on from the next line.
  clearerr(work);
  fseeko(work, position, SEEK_SET);
}

std::string executeWireRequest(const Session &session, uint64_t size) {
  const TransferState &xfer = session.xfer;
  const Request &data = xfer.request;
  char number[32];
  snprintf(number, sizeof number, "0x%llx", static_cast<unsigned long long>(size));
  return "E " + data.source + " " + data.destination + " " + data.user + " -" + xfer.execute.options + " " +
         data.dataFile + " " + (data.mode.empty() ? std::string("0644") : data.mode) + " " +
         (xfer.execute.notify.empty() ? std::string("\"\"") : xfer.execute.notify) + " " + number + " " +
         xfer.execute.command;
}

bool writeExecuteFileOfE(Session &session) {
  const Request &request = session.xfer.request;
  ExecuteFile job;
  job.user = request.user;
  job.system = remote(session);
  job.required.push_back({request.destination, {}});
  job.input = request.destination;
  const std::string &options = request.options;
  if (options.find('R') != std::string::npos && !request.notify.empty() && request.notify != "\"\"" &&
      request.notify != "dummy")
    job.requester = request.notify;
  job.noNotice = options.find('N') != std::string::npos;
  job.noticeOnFailure = options.find('Z') != std::string::npos;
  job.shellRequested = options.find('e') != std::string::npos;
  // The command is the rest of the line, in words as a C line has them.
  for (size_t pos = 0; pos < request.command.size();) {
    while (pos < request.command.size() && isspace(static_cast<unsigned char>(request.command[pos]))) ++pos;
    const size_t start = pos;
    while (pos < request.command.size() && !isspace(static_cast<unsigned char>(request.command[pos]))) ++pos;
    if (pos > start) job.command.push_back(request.command.substr(start, pos - start));
  }
  const std::string spoolDir = node.spooldir != nullptr ? node.spooldir : ".";
  std::string temp;
  FilePtr out = openTempIn(spoolDir, 0600, temp);
  const std::string text = formatExecuteFile(job);
  bool good = !job.command.empty() && out && fputs(text.c_str(), out.get()) != EOF &&
              fflush(out.get()) == 0 && fsync(fileno(out.get())) == 0;
  out.reset();
  // The name the sender's execute file would have had: its data file's,
  // with X; one already there (the sender's own sequence) is kept, and
  // this job takes the next free last letter.
  std::string name = "X." + request.destination.substr(2);
  std::string target;
  const char letters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (size_t attempt = 0; good; ++attempt) {
    std::string local;
    if (!importPath(local, name.c_str(), remote(session))) {
      good = false;
      break;
    }
    target = inSpool(local);
    if (link(temp.c_str(), target.c_str()) == 0) break;
    if (errno == ENOENT && attempt == 0) {
      // The system's first execute file: its directory is made.
      if (const size_t slash = target.rfind('/'); slash != std::string::npos)
        makeDirectory(target.substr(0, slash).c_str());
      if (link(temp.c_str(), target.c_str()) == 0) break;
    }
    if (errno != EEXIST || attempt + 1 >= sizeof letters) {
      good = false;
      break;
    }
    name.back() = letters[attempt];
  }
  if (!temp.empty()) unlink(temp.c_str());
  if (!good) {
    printmsg(0, "rrfile: No execute file for the E of %s from %s", visibleText(request.destination).c_str(),
             remote(session));
    if (!target.empty()) PRINTERR(visibleText(target).c_str());
    return false;
  }
  const std::string wanted = "X." + request.destination.substr(2);
  if (name != wanted) {
    // Told to the sender with the CY (reof).
    printmsg(0, "rrfile: %s from %s is taken: the job of the E of %s is %s", wanted.c_str(), remote(session),
             visibleText(request.destination).c_str(), name.c_str());
    session.xfer.storedAs = name;
    session.xfer.wantedName = wanted;
  }
  printmsg(1, "rrfile: The E of %s from %s is the job %s: %s", visibleText(request.destination).c_str(),
           remote(session), name.c_str(), visibleText(request.command).c_str());
  return true;
}
