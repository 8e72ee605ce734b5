// The JSON writer of vornstat's machine-readable output: every byte a file
// can hand it comes out as valid JSON, and documents nest with their commas
// where they belong.
#include <gtest/gtest.h>

#include <string>

#include "json_writer.h"

namespace {

TEST(JsonString, EscapesWhatJsonForbidsAndKeepsUtf8) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    const char *expected;
  } cases[] = {
      {"", R"("")"},
      {"beta", R"("beta")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\spool\\", R"("C:\\spool\\")"},
      {"a/b", R"("a/b")"},
      {"line\nnext\r\ttab\b\f", R"("line\nnext\r\ttab\b\f")"},
      {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
      {"nul\0inside"s, R"("nul\u0000inside")"},
      // Valid UTF-8 is kept as it is: 2, 3 and 4 bytes.
      {"J\xc3\xb6rg \xe2\x82\xac \xf0\x9f\x93\xae", "\"J\xc3\xb6rg \xe2\x82\xac \xf0\x9f\x93\xae\""},
      // Bytes that are no valid UTF-8 become their Latin-1 code point.
      {"J\xf6rg", R"("J\u00f6rg")"},
      {"\xff\xfe", R"("\u00ff\u00fe")"},
      {"\xc3", R"("\u00c3")"},                                // cut off at the end
      {"\xc3(", R"("\u00c3(")"},                              // no continuation byte
      {"\xc0\xaf", R"("\u00c0\u00af")"},                      // overlong '/'
      {"\xe0\x80\xaf", R"("\u00e0\u0080\u00af")"},            // overlong, three bytes
      {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},            // a surrogate
      {"\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},  // above U+10FFFF
      {"\x80x", R"("\u0080x")"},                              // a lone continuation byte
  };
  for (const auto &c : cases) EXPECT_EQ(jsonString(c.text), c.expected) << "text: " << c.text;
}

TEST(JsonWriter, NestsObjectsAndArraysWithCommasBetweenMembers) {
  JsonWriter json;
  json.beginObject()
      .key("system")
      .value("beta")
      .key("calls")
      .value(3u)
      .key("offset")
      .value(-2)
      .key("ok")
      .value(true)
      .key("next")
      .null()
      .key("empty")
      .beginArray()
      .endArray()
      .key("none")
      .beginObject()
      .endObject()
      .key("jobs")
      .beginArray()
      .beginObject()
      .key("id")
      .value("C.betaC0a1")
      .endObject()
      .value(18446744073709551615ull)
      .endArray()
      .endObject();
  EXPECT_EQ(json.text(),
            "{\n"
            "  \"system\": \"beta\",\n"
            "  \"calls\": 3,\n"
            "  \"offset\": -2,\n"
            "  \"ok\": true,\n"
            "  \"next\": null,\n"
            "  \"empty\": [],\n"
            "  \"none\": {},\n"
            "  \"jobs\": [\n"
            "    {\n"
            "      \"id\": \"C.betaC0a1\"\n"
            "    },\n"
            "    18446744073709551615\n"
            "  ]\n"
            "}\n");
}

TEST(JsonWriter, KeysAreEscapedLikeValues) {
  JsonWriter json;
  json.beginObject().key("a\"b\n").value("\x01").endObject();
  EXPECT_EQ(json.text(), "{\n  \"a\\\"b\\n\": \"\\u0001\"\n}\n");
}

}  // namespace
