// File-name mapping: spool-name encoding both ways, name shortening, path
// expansion and the 20-byte number helpers.
#include <array>

#include "tables/big_number.h"
#include "tables/expand_path.h"
#include "tables/spool_names.h"
#include "support/tables_support.h"

using namespace tables_test;

namespace {

// The 52 digits of an encoded name in order of value: a character's position is its digit, so '!'
// is 0, '-' is 8, '0' is 9, 'a' is 23 and '~' is 51. Capitals are absent. The order must not
// change, because both helpers below and the literal spool names in the tests depend on it.
const std::string alphabet = "!#$%&'()-0123456789@^_`abcdefghijklmnopqrstuvwxyz{}~";

// A second, independent encoder for names short enough for 128 bits.
std::string referenceEncode(unsigned code, const std::string &rest) {
  unsigned __int128 value = code;
  for (const char c : rest) value = value * 88 + static_cast<unsigned>(c - '#');
  std::string digits;
  while (value != 0) {
    // Remainders come out lowest digit first, so each one goes in at the front. A value of 0 gives
    // an empty string.
    digits.insert(digits.begin(), alphabet[static_cast<size_t>(value % 52)]);
    value /= 52;
  }
  return digits;
}

// The prefix code of an encoded name: its leading radix-88 digit.
unsigned prefixCodeOf(const std::string &encoded) {
  unsigned __int128 value = 0;
  for (const char c : encoded) value = value * 52 + alphabet.find(c);
  while (value >= 88) value /= 88;
  return static_cast<unsigned>(value);
}

class MappingTest : public TablesTest {};

TEST_F(MappingTest, SpoolNamesMapBothWays) {
  struct Case {
    const char *node;
    const char *remote;
    const char *name;
    std::string directory;  // spool subdirectory of the result
    unsigned code;          // prefix code
    const char *rest;       // what follows the stripped prefix
  };
  // The codes follow from the length of the match: n characters of the remote's name give 8 * n, n
  // characters of this node's name give n. So sysa gives 4 * 8 = 32, the "sys" of sysb gives 24
  // and mynode gives 6. At most eight characters count, which makes 64 the largest code here. The
  // value 8 can arise both ways, hence the two rows for it.
  const Case cases[] = {
      {"mynode", "sysa", "D.sysaB1234", "sysa/D/", 32, "B1234"},
      // this node's name is the longer match
      {"mynode", "sysa", "X.mynodeA0007", "sysa/X/", 6, "A0007"},
      {"mynode", "sysa", "C.sysaC0001", "sysa/C/", 32, "C0001"},
      // partial matches of either name
      {"mynode", "sysa", "D.sysbX1", "sysa/D/", 24, "bX1"},
      {"mynode", "sysa", "D.myotherX", "sysa/D/", 2, "otherX"},
      // a tie strips the remote's prefix
      {"mynode", "mysys", "D.myZ", "mysys/D/", 16, "Z"},
      // only eight characters of a long remote name count
      {"mynode", "longsystemname", "D.longsystA123", "longsyst/D/", 64, "A123"},
      {"mynode", "longsystemname", "D.longsystemnameA1", "longsyst/D/", 64, "emnameA1"},
      // code 8: one character of the remote's name ...
      {"mynode", "sysa", "D.sZZZ", "sysa/D/", 8, "ZZZ"},
      // ... or all eight of this node's name
      {"eightchr", "sysa", "D.eightchrN1", "sysa/D/", 8, "N1"},
      // neither name matches: no code at all (import only, see below)
      {"mynode", "sysa", "D.foo123", "sysa/D/", 0, "foo123"},
      // no grade directory without the letter and dot
      {"mynode", "sysa", "sysaQ", "sysa/", 32, "Q"},
  };
  // Without this option the longer encodings, such as the ten digits for "emnameA1", would be
  // shortened and no longer equal the reference.
  node.options[F_LONGNAME] = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The mapping compares against this node's name as well as the remote's, so the name has to be
    // in place before the import and stay the same until the export back.
    node.nodename = pooled(c.node);
    std::string local;
    ASSERT_TRUE(importPath(local, c.name, c.remote));
    const std::string expected = c.directory + referenceEncode(c.code, c.rest);
    EXPECT_EQ(local, expected);
    if (c.code != 0) {
      EXPECT_EQ(prefixCodeOf(local.substr(c.directory.size())), c.code);
    }

    // Only names with a grade directory go back: in "sysa/D/" the third character from the end is
    // the slash before the letter. Names without a prefix code are left out, since the export
    // refuses them.
    if (c.code != 0 && c.directory.size() > 5 && c.directory[c.directory.size() - 3] == '/') {
      std::string back;
      EXPECT_TRUE(exportpath(back, local.c_str(), c.remote));
      EXPECT_EQ(back, c.name);
      // the same with the spool directory in front
      back.clear();
      EXPECT_TRUE(exportpath(back, (std::string(node.spooldir) + "/" + local).c_str(), c.remote));
      EXPECT_EQ(back, c.name);
    }
  }
}

// The names of this node's own queue for a remote: those that begin with
// this node's name rather than the remote's, as the mapping reads them. A
// neighbour sending one would replace work queued here.
TEST_F(MappingTest, OwnQueueNamesAreTheOnesUnderThisNodesName) {
  // A row is true only where the name holds this node's whole name, or its first eight characters.
  // "D.al" shares two characters with alpha and is still not its own, although the mapping itself
  // does strip such partial matches.
  const struct {
    const char *node, *remote, *name;
    bool own;
  } cases[] = {
      {"alpha", "beta", "D.alphaC0001", true},  // what vornx and vornq queue
      {"alpha", "beta", "X.alphaN0002", true},
      {"alpha", "beta", "D.betaN0001", false},  // what beta names its data
      {"alpha", "beta", "D.gammaN0001", false},
      {"alpha", "alphabet", "D.alphabetN1", false},  // the remote's longer prefix wins
      {"alphabet", "alpha", "D.alphabetN1", true},
      {"alpha", "beta", "D.al", false},                   // a prefix too short to be either's
      {"verylongnode", "beta", "D.verylongC0001", true},  // eight characters
      {"alpha", "beta", "D.", false},
      {"alpha", "beta", "garbage", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.node) + " " + c.remote + " " + c.name);
    node.nodename = pooled(c.node);
    EXPECT_EQ(ownQueueName(c.name, c.remote), c.own);
  }
}

TEST_F(MappingTest, DocumentedExample) {
  std::string local;
  // Worked through: sysa matches four characters, so the code is 32, and B1234 adds the digits 31,
  // 14, 15, 16 and 17. The number is 170742927185, whose highest radix-52 digit is 8, written '-',
  // and whose lowest is 25, written 'c'. Seven digits need no shortening, so "longname" does not
  // matter here.
  ASSERT_TRUE(importPath(local, "D.sysaB1234", "sysa"));
  EXPECT_EQ(local, "sysa/D/-k&5olc");
  std::string back;
  ASSERT_TRUE(exportpath(back, "sysa/D/-k&5olc", "sysa"));
  EXPECT_EQ(back, "D.sysaB1234");
}

TEST_F(MappingTest, NamesTheEncodingCannotCarryAreRefused) {
  struct Case {
    const char *name;
    const char *remote;
    const char *message;
  };
  // The table keeps only a pointer into this string, so it must outlive the loop. Code 32 and 30
  // more radix-88 digits need about 199 bits, more than the 160 of a 20-byte number.
  const std::string tooLong = "D.sysa" + std::string(30, 'x');
  // Characters outside '#' to 'z' have no radix-88 digit: '!' lies below the range and '{' is the
  // first above it. "D.#abc" matches no name, so its code is 0, and '#' is digit 0 too. Both would
  // vanish as leading zeros, leaving the same number as "D.abc".
  const Case cases[] = {
      {"D.sysa B12", "sysa", "importPath: Invalid file \"D.sysa B12\" for sysa, name contains whitespace"},
      {"D.sysa\tB12", "sysa", "importPath: Invalid file \"D.sysa^IB12\" for sysa, name contains whitespace"},
      {"D.sysa{12", "sysa", "name contains invalid character 0x7b"},
      {"D.sysa!12", "sysa", "name contains invalid character 0x21"},
      {"D.sysa\xe9", "sysa", "name contains invalid character 0xe9"},
      {tooLong.c_str(), "sysa", "name too long to encode"},
      {"D.#abc", "sysa", "name cannot be encoded uniquely"},
      {"D.", "sysa", "name cannot be encoded uniquely"},
      {"D.x1", "..", "importPath: Invalid system name \"..\" for file \"D.x1\""},
      {"D.x1", "a/b", "importPath: Invalid system name \"a/b\""},
      {"D.x1", ".", "importPath: Invalid system name \".\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The marker shows that a refused import leaves the caller's string as it was.
    std::string local = "unchanged";
    LogCapture log;
    EXPECT_FALSE(importPath(local, c.name, c.remote));
    EXPECT_NE(log.text().find(c.message), std::string::npos);
    EXPECT_EQ(local, "unchanged");
  }
}

TEST_F(MappingTest, LongestNameThatFitsIsAccepted) {
  // About 23 characters after the prefix still fit below the top byte.
  node.options[F_LONGNAME] = 1;
  size_t longest = 0;
  for (size_t length = 1; length < 40; ++length) {
    std::string local;
    LogCapture log;
    // 'z' is the highest digit, 87, so each name gives the largest number possible for its length:
    // 33 * 88^length - 1. Names with other characters fit at least as well.
    const std::string name = "D.sysa" + std::string(length, 'z');
    // The first refusal ends the search. If the import refused nothing, longest would reach 39 and
    // fail the upper bound below.
    if (!importPath(local, name.c_str(), "sysa")) break;
    longest = length;
    std::string back;
    ASSERT_TRUE(exportpath(back, local.c_str(), "sysa")) << name;
    EXPECT_EQ(back, name);
  }
  EXPECT_GE(longest, 20u);
  EXPECT_LT(longest, 30u);
}

TEST_F(MappingTest, StrayFilesAreSkippedNotFatal) {
  struct Case {
    std::string local;
    const char *message;
  };
  // Capitals are no digits of the alphabet, so "ABC" cannot be read. 'z' is 48, or 6 * 8, six
  // characters of a name that has four. '0' is 9, which decodes to one character of sysa, but
  // importing "C.s" again gives 8, written '-', and so another file. In the last row 'f' leads the
  // number and is read as code 67, beyond the 32 that all of sysa gives.
  const Case cases[] = {
      {"sysa/C/ABC", "exportpath: Cannot decode spool file \"sysa/C/ABC\" for sysa, file skipped"},
      {"sysa/C", "exportpath: Cannot decode spool file"},
      {"sysa/C/a/b", "exportpath: Cannot decode spool file"},
      {"other/C/abc", "exportpath: Badly formed host name \"other/C/abc\""},
      {"sysa/CC/abc", "exportpath: Badly formed host name"},
      {"/C/abc", "exportpath: Badly formed host name"},
      // prefix codes naming more of the remote's name than there is
      {"sysa/C/~", "exportpath: Cannot decode spool file \"sysa/C/~\" for sysa, file skipped"},
      {"sysa/C/z", "exportpath: Cannot decode spool file"},
      // decodes, but to a name that does not map back to this file
      {"sysa/C/0", "exportpath: **mapping error** input \"sysa/C/0\", result \"C.s\", import \"sysa/C/"},
      // a name whose encoding carries no prefix code
      {"sysa/C/" + referenceEncode(0, "foo123"), "exportpath: Cannot decode spool file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.local);
    std::string back = "unchanged";
    LogCapture log;
    EXPECT_FALSE(exportpath(back, c.local.c_str(), "sysa"));
    EXPECT_NE(log.text().find(c.message), std::string::npos);
    EXPECT_EQ(back, "unchanged");
  }
}

TEST_F(MappingTest, ShortNamesWithoutLongNameOption) {
  // "longname" off: an encoded name longer than 8.3 is shortened, as the
  // spool of an 8.3 system holds it.
  std::string local;
  ASSERT_TRUE(importPath(local, "D.sysaB1234", "sysa"));
  EXPECT_EQ(local, "sysa/D/-k&5olc");
  ASSERT_TRUE(importPath(local, "D.sysaB1234567", "sysa"));
  const std::string full = referenceEncode(32, "B1234567");
  // Guards the premise of the test: only an encoding longer than eight characters gets shortened.
  // This one has ten.
  ASSERT_GT(full.size(), 8u);
  std::string shortened;
  // The expectation comes from ImportName itself, so this checks only that importPath applies it.
  // What the shortening yields is pinned in ImportNameShortensAndCleans.
  ImportName(shortened, full.c_str(), 52, false);
  EXPECT_EQ(local, "sysa/D/" + shortened);

  node.options[F_LONGNAME] = 1;
  ASSERT_TRUE(importPath(local, "D.sysaB1234567", "sysa"));
  EXPECT_EQ(local, "sysa/D/" + full);
}

TEST_F(MappingTest, ConfiguredCharsetIsTheRadix) {
  node.charset = pooled("0123456789abcdef");
  std::string local;
  ASSERT_TRUE(importPath(local, "D.sysaB1", "sysa"));
  // The same number worked by hand: 32, 31 and 14 in radix 88 make 250550, or 3d2b6 in
  // hexadecimal. Sixteen characters in the charset make the radix 16.
  unsigned value = (32 * 88 + ('B' - '#')) * 88 + ('1' - '#');
  char hex[16];
  snprintf(hex, sizeof hex, "%x", value);
  EXPECT_EQ(local, std::string("sysa/D/") + hex);
  std::string back;
  ASSERT_TRUE(exportpath(back, local.c_str(), "sysa"));
  EXPECT_EQ(back, "D.sysaB1");
}

TEST_F(MappingTest, ImportNameShortensAndCleans) {
  struct Case {
    const char *name;
    bool longNames;
    const char *result;
  };
  // Unsuitable characters are replaced one for one, not dropped. A base name over eight characters
  // is cut, and without an extension its tail becomes one, as in "abcdefgh.nop". Which end of a
  // long extension survives differs: ".text" after a long base gives "tex", while ".defg" after a
  // short one gives "efg". With long names a space is kept, but ':' and '?' are still replaced.
  const Case cases[] = {
      {"readme.txt", false, "readme.txt"},
      {"ReadMe.Txt", false, "ReadMe.Txt"},
      {"verylongfilename.text", false, "verylong.tex"},
      {"abcdefghij", false, "abcdefgh.ij"},
      {"abcdefghijklmnop", false, "abcdefgh.nop"},
      {"archive.tar.gz", false, "archive.2gz"},
      {"a+b=c", false, "a-b7c"},
      {"ab+defgh", false, "ab-defgh"},
      {"abc.defg", false, "abc.efg"},
      {"Big File", false, "BigwFile"},
      {"verylongfilename.text", true, "verylongfilename.text"},
      {"Mixed Case Name", true, "Mixed Case Name"},
      {"a:b", true, "a4b"},
      {"what?", true, "what9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    ImportName(out, c.name, 52, c.longNames);
    EXPECT_EQ(out, c.result);
    // Twelve is eight characters, a dot and three more.
    EXPECT_LE(out.size(), c.longNames ? 255u : 12u);
  }
}

TEST_F(MappingTest, ImportNameParameterErrorsAreFatal) {
  std::string out;
  // EXPECT_EXIT runs the call in a child process, so the fatal exit ends only the child and the
  // test goes on.
  EXPECT_EXIT(ImportName(out, "a/b", 52, false), ::testing::ExitedWithCode(69),
              "ImportName: Parameter error, not simple name: a/b");
  EXPECT_EXIT(ImportName(out, "", 52, false), ::testing::ExitedWithCode(69),
              "ImportName: Parameter error, zero length input");
}

TEST_F(MappingTest, ValidDOSName) {
  struct Case {
    std::string name;
    bool longNames;
    bool valid;
  };
  // The limit of 255 shows only with 'A', which is outside the alphabet. The same length in 'a'
  // passes. Without long names there may be one dot, with one to eight characters before it and at
  // most three after, so ".profile" fails for its empty base.
  const Case cases[] = {
      {"verylongfilename.text", true, true},
      {"a b", true, true},
      {"dir/sub/file.tar.gz", true, true},
      {"a:b", true, false},
      {"x|y", true, false},
      {"bad\x01", true, false},
      {"star*", true, false},
      {std::string(255, 'A'), true, true},
      {std::string(256, 'A'), true, false},
      {"", true, false},
      // too long for the file system, but made of the alphabet only
      {std::string(256, 'a'), true, true},
      {"readme.txt", false, true},
      {"README.TXT", false, true},
      {".profile", false, false},
      {"abcdefghi", false, false},
      {"abcdefgh.txt", false, true},
      {"abcdefghi.txt", false, false},
      {"a.b.c", false, false},
      {"a.long", false, false},
      {"a+b", false, false},
      {"a~b", false, true},
      {"A_B", false, true},
      {"", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidDOSName(c.name.c_str(), c.longNames), c.valid);
  }
  EXPECT_TRUE(advancedFS(node.spooldir));
  EXPECT_TRUE(advancedFS("/"));
}

TEST_F(MappingTest, PathsKeepTheirFormOrAreCleaned) {
  struct Case {
    const char *name;
    const char *result;
    bool logged;
  };
  // Names given as paths are not encoded. A proper one passes unchanged, even "file.tar.gz" with
  // "longname" off. Otherwise the parts are cleaned as ImportName does for long names (':' to '4',
  // '?' to '9') and doubled slashes become one, while a slash at the end stays.
  const Case cases[] = {
      {"/pub/in/file.tar.gz", "/pub/in/file.tar.gz", false},
      {"dir/Sub Dir/x", "dir/Sub Dir/x", false},
      {"/pub/a:b/c?d", "/pub/a4b/c9d", true},
      {"//pub//a:b/", "/pub/a4b/", true},
  };
  debugLevel = 3;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string local;
    LogCapture log;
    ASSERT_TRUE(importPath(local, c.name, "sysa"));
    EXPECT_EQ(local, c.result);
    EXPECT_EQ(log.text().find("ImportPath: Mapped") != std::string::npos, c.logged);
  }
}

TEST_F(MappingTest, ExpandPath) {
  // Supplies the home directory behind "~bob". The "~BOB" row shows that the user's name is found
  // whatever its case.
  write("passwd", "bob:pw:1:1:Bob:/home/Bob\n");
  struct Case {
    const char *path;
    const char *current;
    const char *home;
    const char *extension;
    const char *result;  // nullptr: refused
  };
  // An absolute path has its "." and ".." parts resolved, but a relative one is only joined to the
  // current directory and keeps them: "../x" becomes "/pub/../x". The extension is added only when
  // the last part has no dot of its own, so "dir.d/file" still gets one, and not when the result
  // ends in a slash.
  const Case cases[] = {
      {"~/in", nullptr, "/pub", nullptr, "/pub/in"},
      {"~", nullptr, "/pub", nullptr, "/pub/"},
      {"~", nullptr, "/pub/", "txt", "/pub/"},
      {"~bob/x", nullptr, "/pub", nullptr, "/home/Bob/x"},
      {"~BOB", nullptr, "/pub", nullptr, "/home/Bob/"},
      {"x", "/Pub/Dir", "/pub", nullptr, "/Pub/Dir/x"},
      {"x", "/Pub/Dir/", "/pub", nullptr, "/Pub/Dir/x"},
      {"sub\\file", "/cur", "/pub", nullptr, "/cur/sub/file"},
      {"/a", "/cur", "/pub", nullptr, "/a"},
      {"/A/../B/./c", "/cur", "/pub", nullptr, "/B/c"},
      {"../x", "/pub", "/pub", nullptr, "/pub/../x"},
      {"in/../../x", "/pub", "/pub", nullptr, "/pub/in/../../x"},
      {"file", "/c", "/pub", "txt", "/c/file.txt"},
      {"file.doc", "/c", "/pub", "txt", "/c/file.doc"},
      {"dir.d/file", "/c", "/pub", "txt", "/c/dir.d/file.txt"},
      {"~nobody/x", nullptr, "/pub", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    std::string path = c.path;
    LogCapture log;
    const bool ok = expand_path(path, c.current, c.home, c.extension);
    const std::string text = log.text();
    // The expected message names the user "nobody", so another refused row would need a message of
    // its own.
    if (c.result == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_NE(text.find("expand_path: User \"nobody\" is invalid"), std::string::npos);
    } else {
      ASSERT_TRUE(ok);
      EXPECT_EQ(path, c.result);
    }
  }

  std::string path = "x";
  // With no current directory given, the test does not know what the name is joined to. It checks
  // only that the result is absolute and ends in the name.
  ASSERT_TRUE(expand_path(path, nullptr, "/pub", nullptr));
  EXPECT_EQ(path.back(), 'x');
  EXPECT_EQ(path[0], '/');

  path = std::string(300, 'y');
  LogCapture log;
  EXPECT_FALSE(expand_path(path, "/cur", "/pub", nullptr));
  EXPECT_NE(log.text().find("expand_path: Path too long"), std::string::npos);
}

using Number = std::array<unsigned char, BIG_NUMBER_LENGTH>;

// Stores the value with its highest byte first, filling from the last byte backwards: 256 puts 1
// in n[18] and 0 in n[19]. The value has only 16 bytes, so the first four of the 20 stay zero.
Number numberOf(unsigned __int128 value) {
  Number n{};
  for (size_t i = n.size(); i-- > 0; value >>= 8) n[i] = static_cast<unsigned char>(value & 0xff);
  return n;
}

TEST(BigNumbers, AgreeWithNativeArithmetic) {
  // The largest value times the largest factor stays below 2^109, so the native 128-bit results
  // are exact and can serve as the reference.
  const unsigned __int128 values[] = {
      0, 1, 87, 255, 256, 65535, 0x123456789abcdefULL, (static_cast<unsigned __int128>(1) << 100) + 12345};
  const unsigned factors[] = {1, 2, 52, 88, 255, 256};
  for (const unsigned __int128 v : values) {
    for (const unsigned f : factors) {
      Number n = numberOf(v);
      bigMultiply(n, f);
      EXPECT_EQ(n, numberOf(v * f));
      n = numberOf(v);
      // The addend goes up to 256000, more than two bytes hold, so carrying over several bytes is
      // covered too.
      bigAdd(n, f * 1000);
      EXPECT_EQ(n, numberOf(v + f * 1000));
      n = numberOf(v);
      // No remainder here can be 999, so a division that failed to store one would be noticed.
      unsigned remainder = 999;
      // The result tells whether the number was nonzero before the division, not whether the
      // quotient is: 1 divided by 2 leaves 0 and still returns true.
      EXPECT_EQ(bigDivide(n, f, &remainder), v != 0);
      EXPECT_EQ(n, numberOf(v / f));
      EXPECT_EQ(remainder, static_cast<unsigned>(v % f));
    }
  }
  Number top{};
  // The first byte lies above the 128 bits that the native comparison reaches. Halving 0x01 there
  // leaves 0 and carries 256 / 2 = 0x80 into the next byte.
  top[0] = 0x01;
  Number divided = top;
  unsigned remainder = 0;
  EXPECT_TRUE(bigDivide(divided, 2, &remainder));
  EXPECT_EQ(divided[0], 0);
  EXPECT_EQ(divided[1], 0x80);
}

TEST(BigNumbers, OverflowIsFatal) {
  Number big{};
  // Only the top bit is set, so doubling gives 2^160, one bit more than 20 bytes hold.
  big[0] = 0x80;
  EXPECT_EXIT(bigMultiply(big, 2), ::testing::ExitedWithCode(69), "aborting at line");
  Number full;
  // With all bytes at 0xff, adding 1 carries through the whole number and out of the first byte.
  full.fill(0xff);
  EXPECT_EXIT(bigAdd(full, 1), ::testing::ExitedWithCode(69), "aborting at line");
}

}  // namespace
