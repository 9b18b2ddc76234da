// "config.yaml" in the data folder's "kernel" folder: the writer and the DNS-mode reader.
#include <sys/stat.h>

#include <cerrno>

#include "base/ascii.hpp"
#include "base/atomic_file.hpp"
#include "base/io_error.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "client/kernel_config.hpp"
#include "client/private_file.hpp"

namespace vorla::kernel_config {
namespace {

// Stores the kernel's configuration text under the data folder and reads back which DNS mode it
// names. write_config_file makes the data folder first, then the kernel folder inside it, then
// replaces the file; its errors are one of these two prefixes followed by the system's reason.
// read_dns_mode loads the same path and gives the text to dns_mode_of, which scans lines instead
// of parsing YAML and answers "" when it finds no mode.
constexpr std::string_view kCannotCreateDir = "无法创建内核目录。";
constexpr std::string_view kCannotWriteFile = "无法写入内核配置。";

Status<std::string> ensure_kernel_dir(const std::filesystem::path& dir) {
  // Creating first and looking only on failure leaves no gap between a check and the mkdir. An
  // existing entry is fine if it is a directory, and stat follows links, so a link to a directory
  // passes too.
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  // Saved at once, because the stat below may overwrite errno.
  const int err = errno;
  struct stat st {};
  if (err != EEXIST) return fail(io_error_text(err));
  if (::stat(dir.c_str(), &st) != 0) return fail(last_io_error_text());
  if (!S_ISDIR(st.st_mode)) return fail(io_error_text(ENOTDIR));
  return {};
}

// Strips quotes from each end independently, with no need for them to pair up: "fake-ip' becomes
// fake-ip.
std::string_view strip_quotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

std::string display_mode(std::string_view value) {
  const std::string lower = to_ascii_lower(value);
  if (lower == "normal") return "Normal";
  if (lower == "fake-ip") return "Fake-IP";
  if (lower == "redir-host") return "Redir-Host";
  if (lower == "hosts") return "Hosts";
  // A mode not listed here is shown in lower case as it was written.
  return lower;
}

}  // namespace

Status<std::string> write_config_file(const std::filesystem::path& data_dir,
                                      std::string_view text) {
  try {
    // The data folder holds the kernel's secret: when it is missing it is made owner-only.
    if (auto made = ensure_data_dir(data_dir); !made) {
      return fail(std::string(kCannotCreateDir) + made.error());
    }
    const std::filesystem::path dir = data_dir / kKernelDirName;
    if (auto made = ensure_kernel_dir(dir); !made) {
      return fail(std::string(kCannotCreateDir) + made.error());
    }
    // The private files' way of writing (exact mode 0600 from the first byte, data on the device
    // before the rename, the fixed ".tmp" name serialised in the process), except that a failed
    // write takes its temporary file away: the folder never holds a half-written configuration.
    const Status<int> written = write_file_atomic(dir / kConfigFileName, text,
                                                  AtomicWrite{.mode = 0600,
                                                              .exact_mode = true,
                                                              .durability = Durability::Data,
                                                              .temp = TempFile::ReuseFixed,
                                                              .keep_temp_on_failure = false});
    if (!written) return fail(std::string(kCannotWriteFile) + io_error_text(written.error()));
    return {};
  } catch (const std::exception&) {
    return fail(std::string(kCannotWriteFile) + io_error_text(ENOMEM));
  }
}

std::string dns_mode_of(std::string_view text) {
  bool open = false;
  std::size_t dns_indent = 0;
  std::size_t pos = 0;
  // A last line without a newline sets pos to size + 1, which ends the loop; text ending in a
  // newline gives one more empty line, which is skipped.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = trim_white_space(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    // trimmed is a view into line, so the distance between their starts is the number of leading
    // white space bytes.
    const auto indent = static_cast<std::size_t>(trimmed.data() - line.data());
    if (!open) {
      if (trimmed.starts_with("dns:")) {
        open = true;
        dns_indent = indent;
      }
      continue;
    }
    // A line indented no deeper than "dns:" ends the block. With "dns:" at 0, "  enhanced-mode:
    // fake-ip" at 2 is inside it and gives "Fake-IP"; a following "rules:" at 0 would stop the
    // search.
    if (indent <= dns_indent) return "";
    constexpr std::string_view kKey = "enhanced-mode:";
    if (trimmed.starts_with(kKey)) {
      const std::string_view value =
          trim_white_space(strip_quotes(trim_white_space(trimmed.substr(kKey.size()))));
      return value.empty() ? std::string() : display_mode(value);
    }
  }
  return "";
}

std::string read_dns_mode(const std::filesystem::path& data_dir) {
  try {
    Result<std::string, std::string> text =
        read_whole_file(data_dir / kKernelDirName / kConfigFileName);
    // A file that cannot be read and one that is not UTF-8 both give "", the same answer as a file
    // without a mode.
    if (!text || !is_valid_utf8(*text)) return "";
    return dns_mode_of(*text);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace vorla::kernel_config
