// "--install --gui <desktop executable>": checks the executable and records it for the daemon.
#include <algorithm>
#include <cstdint>

#include "base/io_error.hpp"
#include "base/utf8.hpp"
#include "tunhelper/service.hpp"

namespace vorla::tunhelper::service::macos {
namespace {

// An unsigned 32-bit decimal number; a leading "+" is allowed.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // Ten digits are enough for 4294967295 and keep n below 10^10, so the 64-bit sum cannot
  // overflow. Leading zeros count towards the ten, and a lone "+" is empty by now.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can still be too large: 4294967296 passes the length test and is refused here.
  if (n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::vector<std::string> fields(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // After trailing white space the inner loops stop at the end with i equal to start; the test
    // keeps that from adding an empty field. "501 20\n" gives exactly "501" and "20".
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

// codesign prints its signature details on standard error, so err is parsed and not out. The exit
// status is not looked at: besides a tool that did not run, only parse_cdhash decides whether
// there is a hash.
std::optional<std::string> cdhash_of(const tools::ToolPaths& tools, const std::string& path) {
  auto r = tools::run_tool(tools.codesign, {"-dvvv", path}, tools::Output::Capture);
  if (!r) return std::nullopt;
  return install::parse_cdhash(utf8_lossy(r->err));
}

// Every value is gathered and checked before perform_install, the last step, so a failed check
// returns its text without reaching the installation. The bundle identifier is handed on as
// plist_string returned it, with no check here.
Result<int, std::string> install_mode(const Setup& setup, const std::vector<std::string>& args) {
  auto gui = std::find(args.begin(), args.end(), std::string("--gui"));
  // The second test covers "--gui" as the last argument, where there is no value to read.
  if (gui == args.end() || gui + 1 == args.end()) return fail(std::string("missing --gui"));
  const std::string gui_path = *(gui + 1);

  auto plist_path = install::info_plist_path(gui_path);
  if (!plist_path) return fail(std::string("missing Info.plist"));
  auto plist = install::read_info_plist(*plist_path);
  if (!plist) return fail(plist.error());
  auto bundle_id = install::plist_string(*plist, "CFBundleIdentifier");

  auto cdhash = cdhash_of(setup.tools, gui_path);
  if (!cdhash) return fail(std::string("missing cdhash"));

  // On macOS the owner of /dev/console is the user logged in at the screen. That user and group,
  // not the ones this process runs as, are recorded; serve later gives the socket to the recorded
  // group.
  auto console =
      tools::run_tool(setup.tools.stat, {"-f", "%u %g", "/dev/console"}, tools::Output::Capture);
  if (!console) return fail(console.error());
  auto parts = fields(utf8_lossy(console->out));
  auto uid = parts.size() > 0 ? parse_u32(parts[0]) : std::nullopt;
  if (!uid) return fail(std::string("console uid"));
  auto gid = parts.size() > 1 ? parse_u32(parts[1]) : std::nullopt;
  if (!gid) return fail(std::string("console gid"));
  // With nobody logged in the console belongs to root. Recording uid 0 would also be useless, as
  // the daemon drops every root peer.
  if (*uid == 0) return fail(std::string("refusing to authorize root"));

  auto state =
      install::perform_install(setup.layout, gui_path, *plist, bundle_id, *cdhash, *uid, *gid);
  if (!state) return fail(std::string(install::to_text(state.error())));
  return 0;
}

}  // namespace vorla::tunhelper::service::macos
