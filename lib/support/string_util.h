// Small string helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Splits a command-style line into words: blanks separate; single and double
// quotes group; a backslash quotes a quote or white space.
std::vector<std::string> splitArgs(std::string_view line);

// The ':'-separated field of text that starts at position (not npos);
// position moves past the field's ':', to npos after the last field. A
// drive prefix ("C:/") is not a separator. Each caller has its own rule
// for an empty field.
std::string_view splitField(std::string_view text, size_t &position);

// ':'-separated list fields with a remembered position: nextField(list)
// starts, nextField(nullptr) continues. A drive prefix ("C:/") is not a
// separator. An empty field ends the list.
std::optional<std::string> nextField(const char *list);

bool isAbsolutePath(std::string_view path);

bool equalNoCase(std::string_view a, std::string_view b);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Shows control characters of line data as ^X and others as \ooo.
std::string visibleText(std::string_view s);
