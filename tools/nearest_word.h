// Hints for misspelt words: the nearest of a list of known words.
#pragma once

#include <span>
#include <string>
#include <string_view>

// The word of the list nearest to word (edit distance, case ignored), or
// empty when none is near enough to be a likely misspelling.
std::string nearestWord(std::string_view word, std::span<const char *const> candidates);
