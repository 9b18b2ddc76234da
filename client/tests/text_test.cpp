#include <gtest/gtest.h>

#include "client/text.hpp"

namespace vorla {
namespace {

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

}  // namespace
}  // namespace vorla
