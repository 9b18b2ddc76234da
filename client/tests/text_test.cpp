/*
 * Tests the trimming of white space at both ends of a text and the folding of ASCII letters,
 * mostly through tables of inputs and expected results. The two tests share no state, and each row
 * puts its name into SCOPED_TRACE so that a failure says which row it came from.
 */
#include <gtest/gtest.h>

#include "client/text.hpp"

namespace vorla {
namespace {

// U+3000 and U+0085 count as white space here, U+200B does not. Bytes that are not UTF-8 must come
// back unchanged rather than be dropped.
TEST(TrimWhiteSpace, Table) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  } rows[] = {
      {"empty", "", ""},
      {"only ascii spaces", " \t\r\n", ""},
      {"ascii around", "  a b  ", "a b"},
      {"ideographic space", "\u3000x\u3000", "x"},
      {"nbsp and nel", "\u00A0\u0085x\u2029", "x"},
      {"en quad to hair space", "\u2000\u200Ax\u2005", "x"},
      {"zero width space is not white space", "\u200Bx", "\u200Bx"},
      {"inner kept", "a\u3000b", "a\u3000b"},
      {"invalid utf8 kept", "\xff \xff", "\xff \xff"},
      {"chinese text", " 你好 ", "你好"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(trim_white_space(row.in), row.out);
  }
}

TEST(AsciiCase, OnlyAToZFold) {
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
      {"empty", "", "", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(equals_ascii_nocase(row.a, row.b), row.equal);
    EXPECT_EQ(has_prefix_ascii_nocase(row.a, row.b), row.prefix);
  }
}

}  // namespace
}  // namespace vorla
