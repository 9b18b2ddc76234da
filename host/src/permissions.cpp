/*
 * Decides what a window may do and which addresses the opener may open. Permissions and window
 * labels are compared exactly, while addresses are matched against glob patterns.
 */
#include <algorithm>

#include "host/context.hpp"

namespace vorla::host {
namespace {

// Glob match where "*" stands for any run of characters (also none).
bool glob_match(std::string_view pattern, std::string_view text) {
  // star and mark remember the last "*" and where its run ends; on a mismatch the run grows by one
  // character and matching resumes behind it. With "a*bc" and "abbc", "c" fails against the second
  // "b", so the run takes the first "b" and "bc" then matches.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool any_match(const std::vector<std::string>& patterns, std::string_view url) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return glob_match(p, url); });
}

}  // namespace

// One capability must name both the window and the permission; they are not combined across
// capabilities.
bool is_permitted(const Context& context, std::string_view window, std::string_view permission) {
  for (const auto& cap : context.capabilities) {
    bool in_window = std::find(cap.windows.begin(), cap.windows.end(), window) != cap.windows.end();
    if (!in_window) continue;
    if (std::find(cap.permissions.begin(), cap.permissions.end(), permission) !=
        cap.permissions.end()) {
      return true;
    }
  }
  return false;
}

bool opener_scope_allows(const OpenerScope& scope, std::string_view url) {
  // Deny wins over allow, and an address that matches neither list is refused.
  if (any_match(scope.deny, url)) return false;
  return any_match(scope.allow, url);
}

}  // namespace vorla::host
