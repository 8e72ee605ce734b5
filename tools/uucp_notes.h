// What an import could not carry over: one note per item, with the file
// and line it came from, each said once however many systems share it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "uucp_source.h"

struct ImportNote {
  UucpOrigin where;
  std::string text;
  std::string line() const {
    return where.file + (where.line > 0 ? ":" + std::to_string(where.line) : std::string()) + ": " + text;
  }
};

class ImportNotes {
 public:
  void add(const UucpOrigin &where, const std::string &text) {
    ImportNote note{where, text};
    if (seen_.insert(note.line()).second) notes_.push_back(std::move(note));
  }
  const std::vector<ImportNote> &all() const { return notes_; }

 private:
  std::vector<ImportNote> notes_;
  std::set<std::string> seen_;
};
