/*
 * Sets the helper up on disk and keeps its persistent state. perform_install checks the desktop
 * program's uid, path, bundle and cdhash, then writes the state file and the launchd plist at the
 * places a Layout names. load_state and store_state carry HelperState to and from JSON through
 * parse_state and render_state, whose keys must agree. The rest reads facts from text: strings
 * from a plist, a hash from tool output, and the place of Info.plist from an executable's path.
 */
#include "tunhelper/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/io_error.hpp"
#include "base/json_reader.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "fs_util.hpp"
#include "text.hpp"
#include "tunhelper/auth.hpp"
#include "tunhelper/protocol.hpp"

namespace vorla::tunhelper::install {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The JSON library stores integers as signed or unsigned, hence the two tests. 4294967295 passes;
// 4294967296, -1 and 1.0 give none instead of being cut to fit.
std::optional<std::uint32_t> u32_of(const json& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull) {
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
      v.get<std::int64_t>() <= 0xFFFFFFFFll) {
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

// Neither a slash nor a space is among these, so a name made of them stays a single path
// component.
bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Four forbidden forms and one required one. It is applied both by perform_install and by
// gui_path_matches_executable, so the latter holds when called alone.
bool gui_path_shape_ok(const std::string& path) {
  return !auth::path_escapes(path) && !auth::path_has_shell_meta(path) &&
         !auth::is_temp_path(path) && !auth::is_interpreter(path) && auth::exe_is_app_binary(path);
}

// Like a POSIX dirname, but none for the root and the empty path.
std::optional<std::string> parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // fs::parent_of would answer "/" for the root; none tells info_plist_path that it cannot climb
  // further.
  if (path.empty() || path == "/") return std::nullopt;
  return fs::parent_of(path);
}

}  // namespace

// Everything but the socket and the plist lies under root: with "/r" the kernel is
// "/r/tunhelper/mihomo" and its configuration "/r/tun-work/config.yaml". Binaries and working
// files have separate folders, and the state file lies beside both.
Layout Layout::from_roots(const std::string& root, const std::string& socket,
                          const std::string& plist) {
  Layout l;
  l.helper_dir = fs::join(root, "tunhelper");
  l.helper_bin = fs::join(l.helper_dir, "vorlane-tun-helper");
  l.state_file = fs::join(root, "tunhelper-state.json");
  l.work_dir = fs::join(root, "tun-work");
  l.mihomo = fs::join(l.helper_dir, "mihomo");
  l.config = fs::join(l.work_dir, "config.yaml");
  l.log = fs::join(l.work_dir, "mihomo.log");
  l.socket = socket;
  l.plist = plist;
  return l;
}

Layout Layout::production() {
  return from_roots(kProductionRoot, kProductionSocket, kProductionPlist);
}

// All or nothing: one missing or ill-typed required key refuses the whole state, so callers never
// see a half-filled one.
Result<HelperState, StateError> parse_state(std::string_view text) {
  try {
    // A byte-order mark or a raw NUL makes the file unreadable; a key given twice keeps its last
    // value, as the state's own writer never writes one.
    std::optional<json> parsed = parse_json(text, JsonRules{DuplicateKey::LastWins, false});
    if (!parsed || !parsed->is_object()) return fail(StateError::Io);
    const json& v = *parsed;
    HelperState s;
    auto req_u32 = [&](const char* key, std::uint32_t& out) {
      auto it = v.find(key);
      if (it == v.end()) return false;
      auto n = u32_of(*it);
      if (!n) return false;
      out = *n;
      return true;
    };
    auto req_text = [&](const char* key, std::string& out) {
      auto it = v.find(key);
      if (it == v.end() || !it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    // A missing key and null both mean no pid. A value that is present but unusable, such as -1 or
    // "12", fails the parse and is not taken as absent.
    auto opt_pid = [&](const char* key, std::optional<std::uint32_t>& out) {
      auto it = v.find(key);
      if (it == v.end() || it->is_null()) return true;
      out = u32_of(*it);
      return out.has_value();
    };
    if (!req_u32("authorized_uid", s.authorized_uid) ||
        !req_u32("authorized_gid", s.authorized_gid) ||
        !req_text("helper_version", s.helper_version) || !req_u32("protocol", s.protocol) ||
        !req_text("gui_path", s.gui_path) || !req_text("gui_cdhash", s.gui_cdhash) ||
        !opt_pid("mihomo_pid", s.mihomo_pid) || !opt_pid("last_mihomo_pid", s.last_mihomo_pid) ||
        !opt_pid("gui_pid", s.gui_pid) || !req_text("workdir", s.workdir) ||
        !req_text("device", s.device)) {
      return fail(StateError::Io);
    }
    return s;
  } catch (...) {
    return fail(StateError::Io);
  }
}

// The ordered JSON type keeps the keys in the order they are set here. An empty pid is written as
// null, which opt_pid reads back as empty.
std::string render_state(const HelperState& s) {
  auto pid = [](const std::optional<std::uint32_t>& p) {
    return p ? ordered_json(*p) : ordered_json(nullptr);
  };
  ordered_json v;
  v["authorized_uid"] = s.authorized_uid;
  v["authorized_gid"] = s.authorized_gid;
  v["helper_version"] = s.helper_version;
  v["protocol"] = s.protocol;
  v["gui_path"] = s.gui_path;
  v["gui_cdhash"] = s.gui_cdhash;
  v["mihomo_pid"] = pid(s.mihomo_pid);
  v["last_mihomo_pid"] = pid(s.last_mihomo_pid);
  v["gui_pid"] = pid(s.gui_pid);
  v["workdir"] = s.workdir;
  v["device"] = s.device;
  // Invalid UTF-8 in a field is replaced instead of throwing. load_state refuses a file that is
  // not valid UTF-8, so the raw bytes would make the state unreadable.
  return v.dump(2, ' ', false, json::error_handler_t::replace);
}

// Up to 1 << 20 = 1048576 bytes are accepted. A missing, oversized or malformed file gives the
// same Io error.
Result<HelperState, StateError> load_state(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(StateError::Io);
  auto bytes = fs::read_all(fd.get(), 1 << 20);
  if (!bytes || !is_valid_utf8(*bytes)) return fail(StateError::Io);
  return parse_state(*bytes);
}

// The text is complete before the disk is touched, so a failed rendering leaves the old file in
// place.
Status<StateError> store_state(const std::string& path, const HelperState& state) {
  std::string text;
  try {
    text = render_state(state);
  } catch (...) {
    return fail(StateError::Io);
  }
  if (!fs::create_dirs(fs::parent_of(path), fs::kFolderMode)) return fail(StateError::Io);
  if (!write_file_atomic(path, text, fs::root_file_write(0644))) return fail(StateError::Io);
  return {};
}

const char* to_text(InstallError error) {
  switch (error) {
    case InstallError::Uid:
      return "Uid";
    case InstallError::Gui:
      return "Gui";
    case InstallError::Bundle:
      return "Bundle";
    case InstallError::Cdhash:
      return "Cdhash";
    case InstallError::Io:
      return "Io";
  }
  return "Io";
}

// The arguments are all checked before the first write, so a refused install leaves nothing
// behind. The state returned is the one stored, and it starts with no pids.
Result<HelperState, InstallError> perform_install(const Layout& layout, const std::string& gui_path,
                                                  std::string_view info_plist,
                                                  const std::optional<std::string>& bundle_id,
                                                  const std::string& cdhash,
                                                  std::uint32_t console_uid,
                                                  std::uint32_t console_gid) {
  if (console_uid == 0) return fail(InstallError::Uid);
  if (!gui_path_shape_ok(gui_path) || !gui_path_matches_executable(gui_path, info_plist)) {
    return fail(InstallError::Gui);
  }
  // An absent identifier is refused like a wrong one.
  if (!bundle_id || *bundle_id != auth::kAppIdentifier) return fail(InstallError::Bundle);
  // The prefix turns the bare value into the kind of line parse_cdhash looks for, so its hex test
  // serves here too: "ab12" passes, an empty value or "xyz" does not.
  if (!parse_cdhash("CDHash=" + cdhash)) return fail(InstallError::Cdhash);

  HelperState s;
  s.authorized_uid = console_uid;
  s.authorized_gid = console_gid;
  s.helper_version = protocol::kHelperVersion;
  s.protocol = protocol::kProtocolVersion;
  s.gui_path = gui_path;
  s.gui_cdhash = cdhash;
  s.workdir = layout.work_dir;
  s.device = protocol::kDevice;

  if (!fs::create_dirs(layout.helper_dir, fs::kFolderMode) ||
      !fs::create_dirs(layout.work_dir, fs::kFolderMode) ||
      !fs::create_dirs(fs::parent_of(layout.plist), fs::kFolderMode)) {
    return fail(InstallError::Io);
  }
  // The state goes first and the plist last, so a failed state write does not leave a new job
  // definition behind.
  if (!store_state(layout.state_file, s)) return fail(InstallError::Io);
  if (!write_file_atomic(layout.plist, render_plist(layout.helper_bin),
                         fs::root_file_write(0644))) {
    return fail(InstallError::Io);
  }
  return s;
}

// Builds the launchd job that runs the helper. The path is escaped in a single pass over its
// characters, so the ampersand of an inserted entity is not escaped again. Bytes that are not
// UTF-8 are replaced first, as the document declares that encoding.
std::string render_plist(const std::string& helper_bin) {
  std::string escaped;
  for (char c : utf8_lossy(helper_bin)) {
    if (c == '&') {
      escaped += "&amp;";
    } else if (c == '<') {
      escaped += "&lt;";
    } else if (c == '>') {
      escaped += "&gt;";
    } else {
      escaped += c;
    }
  }
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  out += "\t<key>Label</key>\n";
  out += std::string("\t<string>") + kJobLabel + "</string>\n";
  out += "\t<key>ProgramArguments</key>\n";
  out += "\t<array>\n";
  out += "\t\t<string>" + escaped + "</string>\n";
  out += "\t</array>\n";
  out += "\t<key>RunAtLoad</key>\n";
  out += "\t<true/>\n";
  // launchd starts a loaded job again after it exits, so whatever binary then lies at helper_bin
  // is the one that runs.
  out += "\t<key>KeepAlive</key>\n";
  out += "\t<true/>\n";
  out += "\t<key>ProcessType</key>\n";
  out += "\t<string>Interactive</string>\n";
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

// A plain text search, not an XML parse: it takes the first string element after the key, trims it
// and leaves entities as written. A blank value counts as none.
std::optional<std::string> plist_string(std::string_view plist, std::string_view key) {
  const std::string marker = "<key>" + std::string(key) + "</key>";
  auto k = plist.find(marker);
  if (k == std::string_view::npos) return std::nullopt;
  auto open = plist.find("<string>", k + marker.size());
  if (open == std::string_view::npos) return std::nullopt;
  // 8 is the length of the opening string tag.
  auto start = open + 8;
  auto close = plist.find("</string>", start);
  if (close == std::string_view::npos) return std::nullopt;
  auto value = trim_white_space(plist.substr(start, close - start));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// Takes the first line whose value is non-empty and all hex, with its letter case kept. A CDHash
// line with another value is passed over and the search goes on: "CDHash=none" followed by
// "CDHash=0aF1" gives "0aF1".
std::optional<std::string> parse_cdhash(std::string_view output) {
  std::size_t pos = 0;
  while (pos <= output.size()) {
    auto nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = output.substr(pos, nl - pos);
    // For the last line nl is the size, so pos becomes size + 1 and ends the loop; empty output
    // makes one pass and gives none.
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (!line.starts_with("CDHash=")) continue;
    auto value = trim_white_space(line.substr(7));
    bool hex = !value.empty();
    for (char c : value) {
      hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    }
    if (hex) return std::string(value);
  }
  return std::nullopt;
}

// The name becomes part of a path comparison, so it must be one short, plain component. Absence
// and a bad value differ: the first gives the default name, the second none.
std::optional<std::string> resolve_gui_executable_name(std::string_view info_plist) {
  auto name = plist_string(info_plist, "CFBundleExecutable");
  // plist_string also gives none for a blank value, so that takes the default as well.
  if (!name) return std::string("vorlane-client");
  // Refusing a leading dot also rules out "." and "..", whose characters the loop below would
  // accept.
  if (name->empty() || name->size() > 128 || (*name)[0] == '.') return std::nullopt;
  for (char c : *name) {
    if (!is_name_byte(c)) return std::nullopt;
  }
  if (auth::is_interpreter_name(*name)) return std::nullopt;
  return name;
}

// The last component must equal the plist's name exactly; with no name in the plist, the path must
// end in "vorlane-client".
bool gui_path_matches_executable(const std::string& path, std::string_view info_plist) {
  auto expected = resolve_gui_executable_name(info_plist);
  if (!expected || !gui_path_shape_ok(path)) return false;
  auto parts = auth::components(path);
  return !parts.empty() && parts.back() == *expected;
}

// Judges the text alone. The helper's folder must appear in it and no user or temporary place may.
// On macOS /tmp is a link to /private/tmp, so both spellings are tested.
bool dest_dir_is_helper_owned(std::string_view folder) {
  const std::string t = text::slashed_text(folder);
  return text::contains(t, std::string(kProductionRoot) + "/tunhelper") &&
         !text::contains(t, "/Users/") && !text::contains(t, "/home/") &&
         !text::contains(t, "/private/tmp") && !t.starts_with("/tmp");
}

// Climbs two levels: "/A.app/Contents/MacOS/x" gives "/A.app/Contents/Info.plist". The relative
// "a/x" ends at the empty parent and gives "Info.plist", while "/x" and "x" have too few levels
// and give none.
std::optional<std::string> info_plist_path(std::string_view exe_path) {
  auto p1 = parent(exe_path);
  if (!p1) return std::nullopt;
  auto p2 = parent(*p1);
  if (!p2) return std::nullopt;
  return p2->empty() ? std::string("Info.plist") : fs::join(*p2, "Info.plist");
}

Result<std::string, std::string> read_info_plist(const std::string& path) {
  // The caller is not identified yet: a planted link, pipe, device or huge file must not make
  // the root daemon read elsewhere, wait, or exhaust its memory.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(last_io_error_text());
  struct stat st {};
  // Asked of the open descriptor, not of the path, so the file that is checked is the file that is
  // read. O_NONBLOCK above lets the open of a pipe return, and this test then refuses it.
  if (::fstat(fd.get(), &st) != 0) return fail(last_io_error_text());
  if (!S_ISREG(st.st_mode)) return fail(io_error_text(EINVAL));
  auto bytes = fs::read_all(fd.get(), kMaxInfoPlistBytes);
  if (!bytes) return fail(io_error_text(bytes.error()));
  if (!is_valid_utf8(*bytes)) return fail(std::string("stream did not contain valid UTF-8"));
  return std::move(bytes).value();
}

}  // namespace vorla::tunhelper::install
