// Small string helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Splits a command-style line into words: blanks separate; single and double
// quotes group; a backslash quotes a quote or white space.
std::vector<std::string> splitArgs(std::string_view line);

// ':'-separated list fields with a remembered position: nextField(list)
// starts, nextField(nullptr) continues. A drive prefix ("C:/") is not a
// separator. An empty field ends the list.
std::optional<std::string> nextField(const char *list);

bool isAbsolutePath(std::string_view path);
char getDrive(const char *path);

bool equalNoCase(std::string_view a, std::string_view b);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Shows control characters of line data as ^X and others as \ooo.
std::string visibleText(std::string_view s);
// Copies a C string into a std::string, refusing one longer than limit.
bool boundedCopy(std::string &out, std::string_view in, size_t limit);
