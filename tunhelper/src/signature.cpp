/*
 * Decides whether another program carries the same signing identity as the running helper. The
 * helper's own executable is shown through codesign, its identifier and team are parsed from that
 * text, and a requirement built from both is what codesign then verifies the candidate against.
 * Any step that fails or yields nothing usable ends in false, so a helper signed without a team
 * accepts no candidate.
 */
#include "tunhelper/signature.hpp"

#include <unistd.h>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "text.hpp"
#include "tunhelper/platform.hpp"

namespace vorla::tunhelper::signature {
namespace {

// Accepted values are placed between double quotes in the requirement. A quote inside one would
// end the string early and let the rest be read as requirement language, so only letters, digits,
// ".", "_" and "-" pass.
bool requirement_safe(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

CodeSignature parse_display(std::string_view output) {
  CodeSignature sig;
  std::size_t pos = 0;
  while (pos < output.size()) {
    auto nl = output.find('\n', pos);
    // A last line without a newline still counts; pos then moves past the end and stops the loop.
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = trim_white_space(output.substr(pos, nl - pos));
    pos = nl + 1;
    // The first line of each name counts.
    if (sig.identifier.empty() && line.starts_with("Identifier=")) {
      // 11 is the length of "Identifier=", and 15 below that of "TeamIdentifier=". Matching at the
      // line's start keeps the two apart, since the longer name contains the shorter.
      sig.identifier = std::string(trim_white_space(line.substr(11)));
    } else if (sig.team_id.empty() && line.starts_with("TeamIdentifier=")) {
      auto team = trim_white_space(line.substr(15));
      // codesign prints "not set" for a signature without a team. Leaving team_id empty makes
      // requirement_for refuse it.
      if (team != "not set") sig.team_id = std::string(team);
    }
  }
  return sig;
}

std::optional<std::string> requirement_for(const CodeSignature& own) {
  if (!requirement_safe(own.identifier) || !requirement_safe(own.team_id)) return std::nullopt;
  return "anchor apple generic and identifier \"" + own.identifier +
         "\" and certificate leaf[subject.OU] = \"" + own.team_id + "\"";
}

bool signed_as_helper(const tools::ToolPaths& tools, const std::string& candidate) {
  // As a program argument the path would end at the NUL, so codesign would check a different file
  // from the one named.
  if (text::has_nul(candidate)) return false;
  auto self = platform::process_executable(static_cast<std::int32_t>(::getpid()));
  if (!self) return false;
  auto shown = tools::run_tool(tools.codesign, {"-dvvv", *self}, tools::Output::Capture);
  if (!shown || shown->status != 0) return false;
  auto requirement = requirement_for(parse_display(utf8_lossy(shown->err)));
  if (!requirement) return false;
  // The "=" after -R marks the requirement as text on the command line, not a file's name. Status
  // 0 needs both a valid signature and a match with the requirement.
  auto verified = tools::run_tool(tools.codesign, {"--verify", "-R=" + *requirement, candidate},
                                  tools::Output::Capture);
  return verified && verified->status == 0;
}

}  // namespace vorla::tunhelper::signature
