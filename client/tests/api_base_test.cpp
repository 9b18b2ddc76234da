/*
 * Pins down how a typed API address becomes the stored base, and how origins, fallback candidates
 * and request URLs are derived from such a base. Tables pair each input with its expected text, or
 * with nullopt where the input must be refused. The refused rows matter as much as the accepted
 * ones, since they fix which addresses are never repaired.
 */
#include "client/api_base.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorla {
namespace {

// Only outer white space, trailing slashes and a missing /api/v1 are put right. Any other path, a
// user part, a query, a fragment or an upper-case scheme is refused, and the host itself is not
// checked beyond that.
TEST(NormalizeApiBase, Table) {
  struct Row {
    const char* name;
    std::string in;
    std::optional<std::string> out;  // nullopt: InvalidApiBase
  } rows[] = {
      {"host with slash and spaces", "  https://api.example.test/  ",
       "https://api.example.test/api/v1"},
      {"already normalised", "https://h.test/api/v1", "https://h.test/api/v1"},
      {"suffix with three slashes", "https://h.test/api/v1///", "https://h.test/api/v1"},
      {"port kept", "http://127.0.0.1:8080", "http://127.0.0.1:8080/api/v1"},
      {"unicode white space trimmed", "\u3000https://h.test\u00A0", "https://h.test/api/v1"},
      {"non-ascii host not checked", "https://主机.test", "https://主机.test/api/v1"},
      {"empty", "", std::nullopt},
      {"white space only", " \t ", std::nullopt},
      {"lone slash", "/", std::nullopt},
      {"no scheme", "h.test", std::nullopt},
      {"ftp scheme", "ftp://h.test", std::nullopt},
      {"upper-case scheme", "HTTPS://h.test", std::nullopt},
      {"scheme alone", "https://", std::nullopt},
      {"user part", "https://u@h.test", std::nullopt},
      {"query", "https://h.test?x=1", std::nullopt},
      {"fragment", "https://h.test#x", std::nullopt},
      {"inner space", "https://h .test", std::nullopt},
      {"inner tab", "https://h\t.test", std::nullopt},
      {"other version", "https://h.test/api/v2", std::nullopt},
      {"partial version path", "https://h.test/api", std::nullopt},
      {"path before suffix", "https://h.test/base/api/v1", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = normalize_api_base(row.in);
    if (row.out) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value(), *row.out);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), ClientErrorKind::InvalidApiBase);
    }
  }
}

// Trims like normalize_api_base but does not add the suffix, so a bare host fails here although it
// would be completed there.
TEST(ValidateApiBase, NeedsTheSuffixAlready) {
  EXPECT_EQ(validate_api_base(" https://h.test/api/v1/ ").value(), "https://h.test/api/v1");
  EXPECT_FALSE(validate_api_base("https://h.test").ok());
  EXPECT_FALSE(validate_api_base("https:///api/v1").ok());
}

// The origin is what remains once /api/v1 is cut off, so a base without that suffix has none. A
// path left in front of the suffix is refused as well.
TEST(ApiOrigin, Table) {
  struct Row {
    const char* name;
    std::string base;
    std::optional<std::string> origin;
  } rows[] = {
      {"https", "https://h.test/api/v1", "https://h.test"},
      {"http with port", "http://127.0.0.1:9000/api/v1", "http://127.0.0.1:9000"},
      {"no suffix", "https://h.test", std::nullopt},
      {"empty authority", "https:///api/v1", std::nullopt},
      {"path in authority", "https://h.test/x/api/v1", std::nullopt},
      {"other scheme", "ftp://h.test/api/v1", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = api_origin(row.base);
    ASSERT_EQ(got.ok(), row.origin.has_value());
    if (row.origin) {
      EXPECT_EQ(got.value(), *row.origin);
    }
  }
}

// The current base is passed without its suffix, yet both spellings of a.test are skipped, so the
// comparison must use normalised forms. The broken entry is passed over without ending the
// sequence.
TEST(ApiBaseCandidates, SkipsCurrentAndBroken) {
  auto seq = api_base_candidates({"https://a.test/", "not a base", "https://b.test",
                                  "https://a.test///", "https://c.test/api/v1"},
                                 "https://a.test");
  std::vector<std::string> got;
  std::string next;
  while (seq.next(next)) got.push_back(next);
  EXPECT_EQ(got, (std::vector<std::string>{"https://b.test/api/v1", "https://c.test/api/v1"}));
  // A finished sequence has to keep answering false when asked again.
  std::string after;
  EXPECT_FALSE(seq.next(after));
}

// The two parts are simply put together, so the path has to bring its own leading slash.
TEST(ApiUrl, JoinsWithoutSeparator) {
  EXPECT_EQ(api_url("https://h.test/api/v1", "/user/getSubscribe"),
            "https://h.test/api/v1/user/getSubscribe");
}

// The statement runs in a child process that has to die, and its error output is matched against
// the text. The cast to void discards the unused result.
TEST(ApiUrlDeathTest, RelativePathIsADefect) {
  EXPECT_DEATH((void)api_url("https://h.test/api/v1", "user"), "api path must be absolute");
}

// Encoding works on bytes: é is C3 A9 in UTF-8 and gives two escapes. A space becomes %20, not a
// plus sign.
TEST(PercentEncode, Table) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  } rows[] = {
      {"unreserved kept", "AZaz09-._~", "AZaz09-._~"},     {"empty", "", ""},
      {"plus slash equals space", "+/= ", "%2B%2F%3D%20"}, {"multi-byte per byte", "é", "%C3%A9"},
      {"control byte", std::string("\x01", 1), "%01"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(percent_encode(row.in), row.out);
  }
}

}  // namespace
}  // namespace vorla
