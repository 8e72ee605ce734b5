// A small writer of JSON text for the tools' machine-readable output:
// objects, arrays, strings, numbers, booleans and null, written in order
// into one string. Strings come from files (a system's or a user's name can
// hold any byte): quotes, backslashes and control characters are escaped,
// valid UTF-8 is kept, and every byte that is not part of valid UTF-8 is
// written as the code point of its Latin-1 reading (\u00XX), so the
// document is always valid JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The JSON string literal of text, with its quotes.
std::string jsonString(std::string_view text);

class JsonWriter {
 public:
  JsonWriter &beginObject();
  JsonWriter &endObject();
  JsonWriter &beginArray();
  JsonWriter &endArray();
  // The name of the next member of the object open now.
  JsonWriter &key(std::string_view name);
  JsonWriter &value(std::string_view text);
  JsonWriter &value(const char *text) { return value(std::string_view(text)); }
  JsonWriter &value(long long number);
  JsonWriter &value(unsigned long long number);
  JsonWriter &value(int number) { return value(static_cast<long long>(number)); }
  JsonWriter &value(long number) { return value(static_cast<long long>(number)); }
  JsonWriter &value(unsigned number) { return value(static_cast<unsigned long long>(number)); }
  JsonWriter &value(unsigned long number) { return value(static_cast<unsigned long long>(number)); }
  JsonWriter &value(bool truth);
  JsonWriter &null();

  // The text so far; a complete document once every object and array is
  // closed. Members and elements are indented two spaces a level.
  const std::string &text() const { return out_; }

 private:
  void beforeValue();
  void newline();
  JsonWriter &close(char bracket);
  std::string out_;
  std::vector<bool> first_;  // per open object or array: nothing written in it yet
  bool afterKey_ = false;
};
