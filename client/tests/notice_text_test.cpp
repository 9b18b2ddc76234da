/*
 * Sets the text rules for notices: HTML becomes plain lines, a body becomes a one-line summary,
 * and a typed list is split at commas. The summary works on text whose tags and entities are
 * already resolved, and it does not decode them again.
 */
#include "client/notice_text.hpp"

#include <gtest/gtest.h>

namespace vorla::notice {
namespace {

TEST(NoticeHtmlToText, Table) {
  struct Row {
    const char* name;
    std::string html;
    std::string want;
  };
  // Entities are decoded once, so a doubly escaped ampersand keeps one level. A less-than sign
  // swallows text up to the next greater-than sign, which is how "1 < 2 <i>ok</i>" loses its 2.
  // With no such sign it stays as text, and the row with 200000 of them would be very slow if each
  // one caused a search to the end.
  const Row rows[] = {
      {"paragraphs, entities and blank runs",
       "<p>Hello&nbsp;<b>World</b></p><p></p><br><div>&lt; &gt; &amp;amp; &#x41; &#66;</div>",
       "Hello World\n\n< > &amp; A B"},
      {"tag name forms", "a<br/>b< BR >c</p>d<p class=\"x\">e", "a\nb\nc\nd\ne"},
      {"space after the slash", "a</ p>b<//div >c", "a\nb\nc"},
      {"headings, rows and items", "<h1>T</h1><ul><li>1</li><li>2</li></ul><table><tr><td>x</td></tr></table>",
       "T\n\n1\n\n2\n\nx"},
      {"lone less-than kept", "a < b", "a < b"},
      {"many lone less-than signs", "x" + std::string(200000, '<') + "&amp;", "x" + std::string(200000, '<') + "&"},
      {"less-than before a later tag", "1 < 2 <i>ok</i>", "1 ok"},
      {"style dropped with contents", "a<style>p{}</STYLE >b", "ab"},
      {"script dropped with contents", "a<script type=x>if(a<b)x()</script>b", "ab"},
      {"stray closing script drops the rest", "a</script>b<p>c", "a"},
      {"unclosed style drops the rest", "a<style>b", "a"},
      {"closing tag of style without its >", "a<style>b</style", "a"},
      {"unknown entity stays", "&foo; &amp;", "&foo; &"},
      {"surrogate reference stays", "&#xD800;", "&#xD800;"},
      {"empty numeric reference stays", "&#; &#x;", "&#; &#x;"},
      {"plus sign in reference", "&#+65;&#x+42;", "AB"},
      {"beyond unicode stays", "&#x110000;&#99999999999;", "&#x110000;&#99999999999;"},
      {"case-sensitive names", "&LT;&Amp;", "&LT;&Amp;"},
      {"ampersand rescanned", "&&amp;", "&&"},
      {"no semicolon", "a & b", "a & b"},
      {"cjk reference", "&#x5F39;&#31383;", "弹窗"},
      {"white space folded per line", "  a \t b \r\n\xE3\x80\x80 c  \n\n\n", "a b\nc"},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(notice_html_to_text(row.html), row.want);
  }
}

TEST(NoticeSummary, CutsAt48Characters) {
  // Each of these characters takes three bytes in UTF-8, 144 in all, so a limit counted in bytes
  // would cut the text too early.
  const std::string cjk48 = [] {
    std::string s;
    for (int i = 0; i < 48; ++i) s += "公";
    return s;
  }();
  struct Row {
    const char* name;
    std::string body;
    std::string want;
  };
  // White space is folded before counting, and the ellipsis comes on top of the 48 characters.
  // With 47 letters and two emoji there are 49, so one emoji stays and the other is cut.
  const Row rows[] = {
      {"48 multi-byte characters stay whole", cjk48, cjk48},
      {"49 characters are cut", cjk48 + "告", cjk48 + "…"},
      {"48 ascii", std::string(48, 'a'), std::string(48, 'a')},
      {"49 ascii", std::string(49, 'a'), std::string(48, 'a') + "…"},
      {"lines joined", "Hello World\n\n< > &amp; A B", "Hello World < > &amp; A B"},
      {"white space counted after folding", "  a \n\n b  ", "a b"},
      {"emoji are one character each", std::string(47, 'x') + "😀😀", std::string(47, 'x') + "😀…"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(notice_summary(row.body), row.want);
  }
}

TEST(SplitListItems, CommasOfBothWidths) {
  // Items are trimmed and blank ones dropped, but repeats are kept in their order.
  EXPECT_EQ(split_list_items("公告, 弹窗，更新,,  "), (std::vector<std::string>{"公告", "弹窗", "更新"}));
  EXPECT_EQ(split_list_items("a,a"), (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(split_list_items("").empty());
  EXPECT_TRUE(split_list_items(" ，, ").empty());
}

}  // namespace
}  // namespace vorla::notice
