// Whole-file reads and writes for the unit tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstddef>
#include <string>
#include <vector>

namespace test_files {

// The file's contents; empty when it cannot be read.
inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's contents, creating the directories above it.
inline void writeFile(const std::string &path, const std::string &text) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// How many times a log's messages hold the text, the repeats of a message
// the log collapsed ("last message repeated N times" after it) counted in.
// A message is a line with the level or the date in front and the lines
// without one that follow it.
inline size_t countLogged(const std::string &log, const std::string &text) {
  const auto startsMessage = [](const std::string &line) {
    if (line.size() > 3 && line[0] == '(' && line.find(") ") != std::string::npos) return true;
    return line.size() > 12 && line[2] == '/' && line[5] == '-' && line[8] == ':' && line[11] == ' ';
  };
  std::vector<std::string> messages;
  for (size_t start = 0; start < log.size();) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    if (messages.empty() || startsMessage(line))
      messages.push_back(line);
    else
      messages.back() += "\n" + line;
  }
  size_t count = 0, previous = 0;
  for (const std::string &message : messages) {
    const size_t repeated = message.find("last message repeated ");
    if (repeated != std::string::npos) {
      count += previous * std::stoul(message.substr(repeated + 22));
      continue;
    }
    previous = 0;
    for (size_t at = message.find(text); at != std::string::npos; at = message.find(text, at + 1)) ++previous;
    count += previous;
  }
  return count;
}

}  // namespace test_files
