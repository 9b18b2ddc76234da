// Reading one command's argument struct (desktop/command_args.hpp) out of the call's JSON
// arguments, field by field in the struct's order; the first bad field decides. The error is the
// framework's whole rejection text ("invalid args `key` for command `name`: reading error").
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.hpp"
#include "desktop/shell/command.hpp"
#include "host/invoke.hpp"

namespace vorla::desktop {

// Each reads `key` of `args` into `out`; the reading error when it is missing or of the wrong kind.
std::optional<std::string> read_arg(const nlohmann::json& args, std::string_view key,
                                    std::string& out);
std::optional<std::string> read_arg(const nlohmann::json& args, std::string_view key,
                                    std::int64_t& out);
std::optional<std::string> read_arg(const nlohmann::json& args, std::string_view key,
                                    std::optional<std::string>& out);
std::optional<std::string> read_arg(const nlohmann::json& args, std::string_view key,
                                    std::vector<std::int64_t>& out);

template <class Args>
Result<Args, std::string> read_args(std::string_view command, const nlohmann::json& args) {
  Args parsed{};
  std::optional<std::string> error;
  std::apply(
      [&](const auto&... field) {
        // Stops at the first field that fails, so its key is the one named.
        (void)((error = read_arg(args, field.key, parsed.*(field.member)),
                error ? (error = host::invalid_args_text(field.key, command, *error), false)
                      : true) &&
               ...);
      },
      Args::fields());
  if (error) return fail(std::move(*error));
  return parsed;
}

// The runner of one table entry: read the arguments, then run the body.
template <class Args, CommandReply (*Body)(CommandContext&, const Args&)>
CommandReply run_command(CommandContext& ctx, std::string_view command,
                         const nlohmann::json& args) {
  auto parsed = read_args<Args>(command, args);
  if (!parsed) return fail(std::move(parsed).error());
  return Body(ctx, parsed.value());
}

}  // namespace vorla::desktop
