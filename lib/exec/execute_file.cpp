#include "exec/execute_file.h"

#include <cstdio>

#include "support/string_util.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// A byte no execute file holds: NUL and the control characters other than
// tab, carriage return and form feed.
bool binaryByte(unsigned char c) { return c < 0x20 && c != '\t' && c != '\r' && c != '\f'; }

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool needsQuoting(std::string_view word) {
  for (const unsigned char c : word)
    if (c <= ' ' || c == '\\' || c == 0x7f) return true;
  return false;
}

}  // namespace

std::string quoteArgument(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (const unsigned char c : word) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c <= ' ' || c == 0x7f) {
      char octal[8];
      snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool unquoteArgument(std::string_view word, std::string &out) {
  out.clear();
  out.reserve(word.size());
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '\\') {
      out += word[i];
      continue;
    }
    if (i + 1 < word.size() && word[i + 1] == '\\') {
      out += '\\';
      ++i;
      continue;
    }
    if (i + 3 < word.size()) {
      unsigned value = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        const char d = word[i + k];
        if (d < '0' || d > '7') octal = false;
        value = value * 8 + static_cast<unsigned>(d - '0');
      }
      if (octal && value <= 0xff) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    return false;
  }
  return true;
}

bool parseExecuteFile(std::string_view text, ExecuteFile &out, std::string &problem) {
  out = ExecuteFile{};
  if (text.size() > EXECUTE_FILE_LIMIT) {
    problem = "larger than " + std::to_string(EXECUTE_FILE_LIMIT) + " bytes";
    return false;
  }
  std::vector<std::string_view> lines;
  size_t start = 0;
  unsigned lineNumber = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    if (line.size() > EXECUTE_LINE_LIMIT) {
      problem = "line " + std::to_string(lineNumber) + " is longer than " +
                std::to_string(EXECUTE_LINE_LIMIT) + " characters";
      return false;
    }
    for (const unsigned char c : line) {
      if (binaryByte(c)) {
        char shown[8];
        snprintf(shown, sizeof shown, "0x%02x", c);
        problem = "line " + std::to_string(lineNumber) + " holds the byte " + shown;
        return false;
      }
    }
    while (!line.empty() && (line.back() == '\r' || blank(line.back()))) line.remove_suffix(1);
    lines.push_back(line);
  }

  bool quoted = false;
  for (const std::string_view line : lines)
    if (line == "Q") quoted = true;

  // One argument of a line, unquoted when the file says so.
  bool broken = false;
  const auto argument = [&](std::string_view word) {
    if (!quoted) return std::string(word);
    std::string plain;
    if (!unquoteArgument(word, plain)) broken = true;
    return plain;
  };

  bool commandSeen = false;
  for (const std::string_view line : lines) {
    if (line.empty() || line[0] == '#') continue;
    // A kind is one character, alone or followed by white space.
    if (line.size() > 1 && !blank(line[1])) continue;
    const std::vector<std::string_view> fields = words(line.substr(1));
    switch (line[0]) {
      case 'U':
        if (fields.size() >= 1) out.user = argument(fields[0]);
        if (fields.size() >= 2) out.system = argument(fields[1]);
        break;
      case 'F':
        if (!fields.empty())
          out.required.push_back(
              {argument(fields[0]), fields.size() >= 2 ? argument(fields[1]) : std::string()});
        break;
      case 'I':
        if (!fields.empty()) out.input = argument(fields[0]);
        break;
      case 'O':
        if (!fields.empty()) out.output = argument(fields[0]);
        if (fields.size() >= 2) out.outputSystem = argument(fields[1]);
        break;
      case 'R':
        if (!fields.empty()) out.requester = argument(fields[0]);
        break;
      case 'M':
        if (!fields.empty()) out.statusFile = argument(fields[0]);
        break;
      case 'C':
        if (commandSeen) {
          problem = "more than one command line";
          return false;
        }
        commandSeen = true;
        for (const std::string_view word : fields) out.command.push_back(argument(word));
        break;
      case 'N':
        out.noNotice = true;
        break;
      case 'Z':
        out.noticeOnFailure = true;
        break;
      case 'n':
        out.noticeOnSuccess = true;
        break;
      case 'B':
        out.returnInput = true;
        break;
      case 'e':
        out.shellRequested = true;
        break;
      case 'E':
        out.execRequested = true;
        break;
      default:
        break;
    }
  }
  if (broken) {
    problem = "an argument is quoted wrongly";
    return false;
  }
  if (out.command.empty() || out.command.front().empty()) {
    problem = "no command";
    return false;
  }
  return true;
}

std::string formatExecuteFile(const ExecuteFile &job) {
  bool quoted = false;
  const auto consider = [&quoted](const std::string &word) {
    if (needsQuoting(word)) quoted = true;
  };
  consider(job.user);
  consider(job.system);
  for (const ExecuteFile::Required &f : job.required) {
    consider(f.file);
    consider(f.name);
  }
  for (const std::string *word :
       {&job.input, &job.output, &job.outputSystem, &job.requester, &job.statusFile})
    consider(*word);
  for (const std::string &word : job.command) consider(word);

  const auto field = [quoted](const std::string &word) { return quoted ? quoteArgument(word) : word; };
  std::string text;
  text += "U " + field(job.user) + " " + field(job.system) + "\n";
  for (const ExecuteFile::Required &f : job.required)
    text += "F " + field(f.file) + (f.name.empty() ? "" : " " + field(f.name)) + "\n";
  if (!job.input.empty()) text += "I " + field(job.input) + "\n";
  if (!job.output.empty())
    text += "O " + field(job.output) + (job.outputSystem.empty() ? "" : " " + field(job.outputSystem)) + "\n";
  if (!job.requester.empty()) text += "R " + field(job.requester) + "\n";
  if (!job.statusFile.empty()) text += "M " + field(job.statusFile) + "\n";
  if (job.noNotice) text += "N\n";
  if (job.noticeOnFailure) text += "Z\n";
  if (job.noticeOnSuccess) text += "n\n";
  if (job.returnInput) text += "B\n";
  if (quoted) text += "Q\n";
  text += "C";
  for (const std::string &word : job.command) text += " " + field(word);
  text += "\n";
  return text;
}

std::string commandText(const ExecuteFile &job) {
  std::string text;
  for (const std::string &word : job.command) {
    if (!text.empty()) text += ' ';
    text += visibleText(word);
  }
  return text;
}
