#include "exec/job_notice.h"

#include <unistd.h>

#include <cstdio>

#include "config/config_file.h"
#include "exec/command_policy.h"
#include "support/string_util.h"

namespace {

constexpr size_t noticeErrorLines = 20;
constexpr size_t noticeLineLength = 200;

std::string headerValue(const std::string &text) {
  std::string out;
  for (const unsigned char c : text)
    if (c >= ' ' && c != 0x7f) out += static_cast<char>(c);
  return out;
}

std::string fromAddress() {
  const std::string user = node.mailbox != nullptr ? node.mailbox : "uucp";
  if (node.domain == nullptr) return user;
  return user + "@" + node.domain;
}

}  // namespace

std::string noticeAddress(const ExecuteFile &job, const std::string &system) {
  std::string address = headerValue(job.requester);
  if (address.empty() || address[0] == '-') {
    const std::string user = headerValue(job.user);
    if (user.empty() || user[0] == '-') return {};
    address = system + "!" + user;
  }
  return address;
}

std::string noticeBody(const ExecuteFile &job, const std::string &system, const std::string &id,
                       const std::string &result, const std::string &errors) {
  std::string body;
  body += "Your execution request " + visibleText(id) + " from " + system + " (user " +
          visibleText(job.user) + ")\n";
  body += "\n    " + commandText(job) + "\n\n";
  body += result + "\n";
  if (!errors.empty()) {
    body += "\nThe first lines of its standard error:\n\n";
    body += noticeExcerpt(errors, noticeErrorLines, noticeLineLength);
  }
  return body;
}

std::string noticeExcerpt(const std::string &text, size_t lines, size_t lineLength) {
  std::string out;
  size_t start = 0;
  for (size_t count = 0; start < text.size() && count < lines; ++count) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t length = end - start;
    if (length > 0 && text[end - 1] == '\r') --length;
    std::string line = visibleText(std::string_view(text).substr(start, length));
    if (line.size() > lineLength) line = line.substr(0, lineLength) + "...";
    out += "    " + line + "\n";
    start = end + 1;
  }
  if (start < text.size()) out += "    ...\n";
  return out;
}

std::string noticeMessage(const JobNotice &notice) {
  std::string text;
  text += "To: " + headerValue(notice.to) + "\n";
  text += "From: UUCP execution <" + headerValue(fromAddress()) + ">\n";
  text += "Subject: " + headerValue(notice.subject) + "\n";
  text += "Auto-Submitted: auto-generated\n";
  text += "\n";
  text += notice.body;
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

bool sendNotice(const JobNotice &notice, std::string &problem) {
  if (headerValue(notice.to).empty()) {
    problem = "no address to send a notice to";
    return false;
  }
  const std::string programText =
      node.mailProgram != nullptr && *node.mailProgram != '\0' ? node.mailProgram : DEFAULT_MAIL_PROGRAM;
  const std::vector<std::string> words = splitArgs(programText);
  if (words.empty() || words[0].empty() || words[0][0] != '/') {
    problem = "the mail program \"" + programText + "\" is not given by its absolute path";
    return false;
  }
  FILE *message = tmpfile();
  if (message == nullptr) {
    problem = "no temporary file for the notice";
    return false;
  }
  const std::string text = noticeMessage(notice);
  const bool written = fwrite(text.data(), 1, text.size(), message) == text.size() && fflush(message) == 0;
  rewind(message);
  if (!written) {
    fclose(message);
    problem = "cannot write the notice";
    return false;
  }
  CommandSpec spec;
  spec.program = words[0];
  spec.arguments = words;
  spec.directory = "/";
  spec.environment = {"PATH=" + commandSearchPath(), "LANG=C", "HOME=/"};
  spec.inputFd = fileno(message);
  CommandLimits limits;
  limits.seconds = 300;
  limits.outputBytes = 65536;
  const CommandOutcome outcome = runCommand(spec, limits);
  fclose(message);
  if (!outcome.succeeded()) {
    problem = words[0] + " " + outcomeText(outcome);
    if (!outcome.errors.empty()) {
      std::string first = outcome.errors.substr(0, outcome.errors.find('\n'));
      problem += ": " + visibleText(first.substr(0, 200));
    }
    return false;
  }
  return true;
}
