// The bundle's scripts: finding one safely, the install sequence and the administrator prompt.
#include "desktop/tun/helper_install.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/ascii.hpp"
#include "base/io_error.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "desktop/shell/tool_paths.hpp"
#include "executable_path.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInstallCancelText = "没有获得管理员权限，TUN 未启用。网络未改动。";
constexpr std::string_view kRemoveCancelText = "没有获得管理员权限，TUN 权限服务没有移除。";
constexpr std::string_view kUnchangedPhrase = "网络未改动";
constexpr std::size_t kOutputLineChars = 180;

// Characters a shell or AppleScript would give a meaning inside the command: tab, line feed,
// carriage return, ! " $ & ' ( ) * ; < > ? [ \ ] ` { | }.
constexpr std::string_view kForbiddenPathChars = "\t\n\r!\"$&'()*;<>?[\\]`{|}";

// Temporary locations: a bundle inside one could be swapped under the prompt by anybody.
constexpr std::array<std::string_view, 6> kTemporaryFragments = {
    "/tmp/", "/private/tmp/", "/var/tmp/", "/var/folders/", "/private/var/folders/", "/dev/shm/"};

// The parent of a path, none for the root or an empty path.
std::optional<fs::path> parent_of(const fs::path& p) {
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

bool has_dot_dot(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool in_temporary_folder(std::string_view text) {
  if (text == "/tmp" || text == "/var/tmp" || text == "/private/tmp") return true;
  return std::any_of(kTemporaryFragments.begin(), kTemporaryFragments.end(),
                     [&](std::string_view f) { return text.find(f) != std::string_view::npos; });
}

// The text split into lines (a trailing carriage return dropped from each), each trimmed; the
// first one that is not empty.
std::optional<std::string_view> first_non_empty_line(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (!line.empty()) return line;
    start = end + 1;
  }
  return std::nullopt;
}

// What a tool printed, standard error first, as text.
std::string combined_output(const ChildRun& run) {
  return utf8_lossy(run.err) + utf8_lossy(run.out);
}

// '…' around the text, every ' inside written as '\''.
std::string shell_single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// The inside of an AppleScript string literal: backslashes doubled, then quotes escaped.
std::string applescript_quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

InstallSite InstallSite::current() {
  return InstallSite{running_executable().value_or(fs::path()), active_tool_paths().osascript};
}

Result<fs::path, std::string> locate_bundle_script(std::string_view file_name) {
  return locate_bundle_script(InstallSite::current().executable, file_name);
}

Result<fs::path, std::string> locate_bundle_script(const fs::path& executable,
                                                   std::string_view file_name) {
  auto missing = [] { return fail(std::string(kMissingScriptText)); };
  const auto macos_dir = parent_of(executable);
  if (!macos_dir) return missing();
  const auto contents_dir = parent_of(*macos_dir);
  if (!contents_dir) return missing();
  const fs::path candidate = *contents_dir / "Resources" / "macos" / fs::path(file_name);

  // The text that is checked is the text that runs: a path that is not UTF-8 is refused rather
  // than checked in a repaired form, and a backslash is refused as it stands (turning it into a
  // slash, as Windows paths would need, would hide one in a file name here).
  const std::string& text = candidate.native();
  if (!is_valid_utf8(text)) return missing();

  if (text.empty() || text.front() != '/' || has_dot_dot(text)) return missing();
  if (text.find_first_of(kForbiddenPathChars) != std::string::npos) return missing();
  if (in_temporary_folder(text) || text.find("/Application Support/") != std::string::npos) {
    return missing();
  }
  const std::string tail = ".app/Contents/Resources/macos/" + std::string(file_name);
  if (text.find(tail) == std::string::npos || !text.ends_with(file_name)) return missing();

  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return missing();
  return candidate;
}

Status<std::string> install_helper(std::string_view prompt) {
  return install_helper(InstallSite::current(), prompt);
}

Status<std::string> install_helper(const InstallSite& site, std::string_view prompt) {
  auto script = locate_bundle_script(site.executable, kInstallScriptName);
  if (!script) return fail(std::move(script).error());

  const ChildRun check = run_program("/bin/sh", {script->string(), "--check-gui"});
  if (!check.ran()) return fail(std::string(kMissingScriptText));
  if (!check.succeeded()) {
    const std::string output = combined_output(check);
    auto line = first_non_empty_line(output);
    if (!line) return fail(std::string(kMissingScriptText));
    if (line->find(kUnchangedPhrase) != std::string_view::npos) return fail(std::string(*line));
    return fail(std::string(*line) + " 网络未改动。");
  }
  return run_script_as_admin(site.osascript, *script, prompt, AdminScriptMode::Install);
}

std::string admin_script_source(const fs::path& script, std::string_view prompt) {
  const std::string command = "/bin/sh " + shell_single_quoted(utf8_lossy(script.native()));
  return "do shell script \"" + applescript_quoted(command) + "\" with prompt \"" +
         applescript_quoted(prompt) + "\" with administrator privileges";
}

Status<std::string> run_script_as_admin(const fs::path& script, std::string_view prompt,
                                        AdminScriptMode mode) {
  return run_script_as_admin(active_tool_paths().osascript, script, prompt, mode);
}

Status<std::string> run_script_as_admin(const fs::path& osascript, const fs::path& script,
                                        std::string_view prompt, AdminScriptMode mode) {
  // macOS shows its administrator prompt while osascript runs; this thread waits for the answer.
  const ChildRun ran = run_program(osascript, {"-e", admin_script_source(script, prompt)});
  if (!ran.ran()) return fail("无法请求管理员权限。" + io_error_text(ran.code));
  if (ran.succeeded()) return {};
  const std::string output = combined_output(ran);
  if (is_user_cancel(output)) {
    return fail(
        std::string(mode == AdminScriptMode::Install ? kInstallCancelText : kRemoveCancelText));
  }
  const std::string reason = first_output_line(output);
  if (mode == AdminScriptMode::Install) return fail("TUN 提权失败。" + reason + "网络未改动。");
  return fail("TUN 权限服务没有移除。" + reason);
}

bool is_user_cancel(std::string_view output) {
  const std::string lower = to_ascii_lower(output);
  for (std::string_view word : {"canceled", "cancelled", "-128"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return output.find("取消") != std::string_view::npos;
}

std::string first_output_line(std::string_view text) {
  auto line = first_non_empty_line(text);
  if (!line) return "";
  return std::string(line->substr(0, utf8_prefix_bytes(*line, kOutputLineChars))) + " ";
}

}  // namespace vorla::desktop
