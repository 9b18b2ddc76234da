// UTF-8, Unicode white space and ASCII folding: each helper one table.
#include <gtest/gtest.h>

#include <string>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"

namespace vorla {
namespace {

// Runs byte strings, many of them malformed, through the UTF-8, trimming and case helpers and
// compares exact bytes. The tests share no state, but they pin down different treatments of bad
// input: the lossy conversion replaces each malformed unit with U+FFFD, while trimming leaves such
// bytes as they are. In the first table a malformed unit also counts as one character for the
// prefix length, so E6 97 followed by z gives 2 + 1 = 3 bytes.
TEST(Utf8, Table) {
  struct Row {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;
    std::size_t first_two_chars;  // utf8_prefix_bytes(bytes, 2)
  } rows[] = {
      {"empty", "", true, "", 0},
      {"ascii", "abc", true, "abc", 2},
      {"chinese", "日期无效。", true, "日期无效。", 6},
      {"four byte", "\xF0\x9F\x98\x80x", true, "\xF0\x9F\x98\x80x", 5},
      {"stray continuation", "\x80z", false, "\xEF\xBF\xBDz", 2},
      {"truncated sequence is one unit", "\xE6\x97z", false, "\xEF\xBF\xBDz", 3},
      {"overlong slash", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD", 2},
      {"overlong three bytes", "\xE0\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 2},
      {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 2},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 2},
      {"F5 never starts one", "\xF5\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_valid_utf8(row.bytes), row.valid);
    EXPECT_EQ(utf8_lossy(row.bytes), row.lossy);
    EXPECT_EQ(utf8_prefix_bytes(row.bytes, 2), row.first_two_chars);
  }
  // Decoding and encoding are each other's inverse on scalar values; anything else is U+FFFD.
  for (char32_t cp : {U'\0', U'a', U'\u00E9', U'\u3000', U'\uFFFD', U'\U0001F600', U'\U0010FFFF'}) {
    // Starts empty for each code point because append_utf8 adds to what is there, and the length
    // check below compares against the whole string.
    std::string encoded;
    append_utf8(encoded, cp);
    EXPECT_EQ(utf8_sequence_length(encoded, 0), encoded.size());
    EXPECT_EQ(utf8_decode(encoded), cp);
  }
  EXPECT_EQ(utf8_decode("\xC0\xA0"), U'\uFFFD');
  // utf8_decode takes exactly one character: "ab" is valid UTF-8 but holds two, so it gives U+FFFD
  // as well.
  EXPECT_EQ(utf8_decode("ab"), U'\uFFFD');
}

TEST(TrimWhiteSpace, Table) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  } rows[] = {
      {"empty", "", ""},
      {"only ascii spaces", " \t\r\n\v\f", ""},
      {"ascii around", "  a b  ", "a b"},
      {"ideographic space", "\u3000x\u3000", "x"},
      {"nbsp and nel", "\u00A0\u0085x\u2029", "x"},
      {"ogham, en quad to hair space", "\u1680\u2000\u200Ax\u2005\u202F\u205F", "x"},
      {"zero width space is not white space", "\u200Bx", "\u200Bx"},
      {"inner kept", "a\u3000b", "a\u3000b"},
      {"invalid utf8 kept", "\xff \xff", "\xff \xff"},
      {"overlong space is not a space", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {"truncated ideographic space kept", "x \xE3\x80", "x \xE3\x80"},
      {"chinese text", " 你好 ", "你好"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Trimming has to work on whole characters. E3 80 is only the start of U+3000 (E3 80 80), so
    // it stays, and the space before it stays too because it is no longer at the end.
    EXPECT_EQ(trim_white_space(row.in), row.out);
  }
  int count = 0;
  // The range reaches past U+3000, the highest white space character. The exact total catches a
  // character wrongly added as well as one left out: 6 in ASCII, 11 from U+2000 to U+200A and 8
  // others make 25.
  for (char32_t cp = 0; cp < 0x3100; ++cp) count += is_unicode_white_space(cp) ? 1 : 0;
  EXPECT_EQ(count, 25);  // the whole White_Space property
}

TEST(AsciiCase, Table) {
  EXPECT_EQ(to_ascii_lower("HTTPS://Ab-Z"), "https://ab-z");
  EXPECT_EQ(to_ascii_lower("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // "ÉTé": UTF-8 bytes stay
  struct Row {
    const char* name;
    std::string_view a, b;
    bool equal, prefix;
  } rows[] = {
      {"same letters", "Location", "location", true, true},
      {"prefix only", "HTTP://h", "http://", false, true},
      {"longer prefix", "http", "http://", false, false},
      {"non-ascii letters differ", "\xC3\x89", "\xC3\xA9", false, false},
      {"punctuation is not folded", "[", "{", false, false},
      {"empty", "", "", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // "[" and "{" differ only in bit 0x20, just as upper and lower case letters do, and so do the
    // last bytes of the two accented letters. Folding by that bit without a letter range check
    // would make these rows equal.
    EXPECT_EQ(equals_ascii_nocase(row.a, row.b), row.equal);
    EXPECT_EQ(has_prefix_ascii_nocase(row.a, row.b), row.prefix);
  }
}

}  // namespace
}  // namespace vorla
