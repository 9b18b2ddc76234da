// The shell's session and API-base files in the data folder: "session.json" (the signed-in
// account) and "api-base.json" (the chosen API base). Both are pretty-printed JSON objects written
// whole through write_private_file; both are read with the strict record rules.
// Functions of their arguments and the files; any thread (writers of one file are serialised by
// write_private_file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/shell/session.hpp"

namespace vorla::desktop {

inline constexpr std::string_view kSessionFileName = "session.json";
inline constexpr std::string_view kApiBaseFileName = "api-base.json";

// The content of "session.json"; fields in the file's key order.
struct SessionFile {
  std::uint32_t v = 1;
  std::string api_base;
  std::string auth_data;
  std::string token;
  bool is_admin = false;
  std::string email;
  std::string plan;
  std::string traffic;
  std::string expires;
  std::string reset_day;

  friend bool operator==(const SessionFile&, const SessionFile&) = default;
};

// The content of "api-base.json".
struct PrefsFile {
  std::string api_base;
};

[[nodiscard]] SessionFile session_file_from(const Session& session);  // "v" 1
[[nodiscard]] Session session_from_file(const SessionFile& file);
[[nodiscard]] std::string session_file_json(const SessionFile& file);

// The strict readers (unknown keys ignored; duplicate, null, wrong type or trailing text refused;
// the array form accepted). They check types only, not the values.
[[nodiscard]] std::optional<SessionFile> parse_session_file(std::string_view text);
[[nodiscard]] std::optional<PrefsFile> parse_prefs_file(std::string_view text);

// Creates the data folder (0700) and writes "session.json". Error: the I/O error's text.
[[nodiscard]] Status<std::string> save_session_file(const std::filesystem::path& data_dir,
                                                    const Session& session);
// Creates the data folder (0700) and writes {"api_base": base} to "api-base.json". Callers pass
// a base already normalised.
[[nodiscard]] Status<std::string> save_api_base(const std::filesystem::path& data_dir,
                                                std::string_view base);
// The stored base, exactly as stored, when normalize_api_base accepts it; else DEFAULT_API_BASE.
// Never fails, never changes the file.
[[nodiscard]] std::string load_api_base(const std::filesystem::path& data_dir);

// What the setup hook found in "session.json".
enum class SessionFileState {
  Restored,   // a usable session
  Absent,     // missing, unreadable or not UTF-8: the file is left alone
  Discarded,  // not a valid record, "v" not 1, empty auth_data or a refused api_base: deleted
};

struct RestoredSession {
  SessionFileState state = SessionFileState::Absent;
  std::optional<Session> session;  // set only for Restored
};

// The setup hook's restore step: reads "session.json"; deletes it when it is unusable (a failure
// to delete is ignored). The session keeps api_base exactly as stored.
[[nodiscard]] RestoredSession restore_session_file(const std::filesystem::path& data_dir);

}  // namespace vorla::desktop
