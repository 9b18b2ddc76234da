// The API base: its one normalised form ("http[s]://<authority>/api/v1"), its origin, the next
// usable base from a candidate list, plain request URLs and query-string encoding.
// Pure functions without shared state; any thread. ApiBaseCandidates: one owner, not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "client/errors.hpp"

namespace vorla {

// The path every base ends in; the request security prefixes request paths with it too.
inline constexpr std::string_view kApiPathSuffix = "/api/v1";

// Trims, removes every trailing "/", appends "/api/v1" unless present, then validates.
[[nodiscard]] ClientResult<std::string> normalize_api_base(std::string_view text);

// The text trimmed and without trailing "/" when it has the normalised form, else InvalidApiBase.
[[nodiscard]] ClientResult<std::string> validate_api_base(std::string_view text);

// "https://host[:port]" of a normalised base (not trimmed here).
[[nodiscard]] ClientResult<std::string> api_origin(std::string_view base);

// A lazy walk over `list`: each next() yields the next normalised base, skipping entries equal to
// `current` once their trailing "/" are removed and entries that do not normalise.
// Keeps copies of its arguments.
class ApiBaseCandidates {
 public:
  ApiBaseCandidates(std::vector<std::string> list, std::string current);
  // False when the list is exhausted; otherwise `out` holds the next base.
  [[nodiscard]] bool next(std::string& out);

 private:
  std::vector<std::string> list_;
  std::string current_;
  std::size_t pos_ = 0;
};

[[nodiscard]] ApiBaseCandidates api_base_candidates(std::vector<std::string> list,
                                                    std::string current);

// The base followed by the path. The path must begin with "/": callers pass fixed paths, so
// anything else is a defect and aborts with "api path must be absolute".
[[nodiscard]] std::string api_url(std::string_view base, std::string_view path);

// Query-string encoding: A-Z a-z 0-9 "-" "." "_" "~" kept, every other byte as "%XX" (upper case).
[[nodiscard]] std::string percent_encode(std::string_view text);

}  // namespace vorla
