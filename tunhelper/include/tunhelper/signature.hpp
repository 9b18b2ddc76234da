// Code signatures through the "codesign" tool, for the one decision the helper takes on a file's
// signature: whether it is signed as the helper itself (same identifier, same developer team,
// issued under Apple's anchor). Runs "codesign" by its absolute path; stateless; the helper's
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tunhelper/tools.hpp"

namespace vorla::tunhelper::signature {

// What "codesign -dvvv" shows of a signature.
struct CodeSignature {
  std::string identifier;  // "Identifier="
  std::string team_id;     // "TeamIdentifier="; empty when "not set" (ad hoc)
};

[[nodiscard]] CodeSignature parse_display(std::string_view codesign_output);

// The requirement a file must satisfy to be signed as `own`; none when `own` cannot anchor one:
// an ad-hoc signature names no signer (anyone can make one for any identifier), and a value
// outside [A-Za-z0-9._-] is not put into requirement text.
[[nodiscard]] std::optional<std::string> requirement_for(const CodeSignature& own);

// The running helper's own signature and the candidate checked against it with
// "codesign --verify -R=<requirement>". The candidate must be a file no one else can change
// between this check and its use (the helper checks its private staged copy).
[[nodiscard]] bool signed_as_helper(const tools::ToolPaths& tools, const std::string& candidate);

}  // namespace vorla::tunhelper::signature
