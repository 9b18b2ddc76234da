/*
 * Reads and writes two JSON files in the data folder, one for the session and one for the API
 * base. Saving makes sure the folder exists, builds pretty-printed JSON and hands back the first
 * error text. Loading runs the whole file through a UTF-8 check, a parse against a fixed record
 * shape and then checks on the values. A failed load never reaches the caller as an error: the API
 * base falls back to the default, and the session comes back empty with a state that tells why.
 */
#include "desktop/shell/local_files.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "base/utf8.hpp"
#include "client/api_base.hpp"
#include "client/json_record.hpp"
#include "client/json_write.hpp"
#include "client/private_file.hpp"
#include "client/settings.hpp"

namespace vorla::desktop {
namespace {

using json_record::Field;
using json_record::FieldType;
using json_record::RecordShape;

// These keys are spelled again in session_file_json and parse_session_file. A field renamed or
// added in one place must change in all three, or a saved session no longer reads back whole.
const RecordShape& session_shape() {
  static const RecordShape shape{{
      {"v", FieldType::U32, true},
      {"api_base", FieldType::Text, true},
      {"auth_data", FieldType::Text, true},
      {"token", FieldType::Text, true},
      {"is_admin", FieldType::Bool, true},
      {"email", FieldType::Text, true},
      {"plan", FieldType::Text, false},
      {"traffic", FieldType::Text, false},
      {"expires", FieldType::Text, false},
      {"reset_day", FieldType::Text, false},
  }};
  return shape;
}

const RecordShape& prefs_shape() {
  static const RecordShape shape{{{"api_base", FieldType::Text, true}}};
  return shape;
}

}  // namespace

// Values are matched by position, and the two structs order them differently: is_admin follows
// token here but comes last in Session. Most neighbours are texts, so a swapped pair would still
// compile.
SessionFile session_file_from(const Session& s) {
  return SessionFile{1,       s.api_base, s.auth_data, s.token,   s.is_admin,
                     s.email, s.plan,     s.traffic,   s.expires, s.reset_day};
}

Session session_from_file(const SessionFile& f) {
  return Session{f.api_base, f.auth_data, f.token,     f.email,   f.plan,
                 f.traffic,  f.expires,   f.reset_day, f.is_admin};
}

std::string session_file_json(const SessionFile& f) {
  nlohmann::ordered_json doc;
  doc["v"] = f.v;
  doc["api_base"] = f.api_base;
  doc["auth_data"] = f.auth_data;
  doc["token"] = f.token;
  doc["is_admin"] = f.is_admin;
  doc["email"] = f.email;
  doc["plan"] = f.plan;
  doc["traffic"] = f.traffic;
  doc["expires"] = f.expires;
  doc["reset_day"] = f.reset_day;
  return to_pretty_json(doc);
}

// Checks the record's form only. The version number is read but not judged here;
// restore_session_file does that.
std::optional<SessionFile> parse_session_file(std::string_view text) {
  auto rec = json_record::parse_record(text, session_shape());
  if (!rec) return std::nullopt;
  SessionFile f;
  f.v = static_cast<std::uint32_t>(rec->unsigned_integer("v"));
  f.api_base = rec->text("api_base");
  f.auth_data = rec->text("auth_data");
  f.token = rec->text("token");
  f.is_admin = rec->boolean("is_admin");
  f.email = rec->text("email");
  f.plan = rec->text("plan");
  f.traffic = rec->text("traffic");
  f.expires = rec->text("expires");
  f.reset_day = rec->text("reset_day");
  return f;
}

std::optional<PrefsFile> parse_prefs_file(std::string_view text) {
  auto rec = json_record::parse_record(text, prefs_shape());
  if (!rec) return std::nullopt;
  return PrefsFile{rec->text("api_base")};
}

Status<std::string> save_session_file(const std::filesystem::path& data_dir,
                                      const Session& session) {
  if (auto made = ensure_data_dir(data_dir); !made) return made;
  return write_private_file(data_dir / kSessionFileName,
                            session_file_json(session_file_from(session)));
}

// The base is stored without a check. load_api_base tests it on reading, so an unusable value ends
// in the default address.
Status<std::string> save_api_base(const std::filesystem::path& data_dir, std::string_view base) {
  if (auto made = ensure_data_dir(data_dir); !made) return made;
  nlohmann::ordered_json doc;
  doc["api_base"] = std::string(base);
  return write_private_file(data_dir / kApiBaseFileName, to_pretty_json(doc));
}

std::string load_api_base(const std::filesystem::path& data_dir) {
  const std::string fallback(settings::DEFAULT_API_BASE);
  auto text = read_whole_file(data_dir / kApiBaseFileName);
  if (!text || !is_valid_utf8(*text)) return fallback;
  auto prefs = parse_prefs_file(*text);
  if (!prefs) return fallback;
  // The normalised form only serves as the check; the stored text is answered as stored.
  if (!normalize_api_base(prefs->api_base)) return fallback;
  return prefs->api_base;
}

RestoredSession restore_session_file(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kSessionFileName;
  auto text = read_whole_file(path);
  // A file that can't be read or isn't UTF-8 counts as absent and stays on disk, unlike one that
  // fails the checks below.
  if (!text || !is_valid_utf8(*text)) return {SessionFileState::Absent, std::nullopt};

  auto file = parse_session_file(*text);
  // The parse result must be tested first, since the later terms dereference it. A well-formed
  // file with v 2, or with empty auth_data, is still discarded.
  const bool usable =
      file && file->v == 1 && !file->auth_data.empty() && normalize_api_base(file->api_base).ok();
  if (!usable) {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing; the answer is Discarded either
    // way.
    std::filesystem::remove(path, ignored);
    return {SessionFileState::Discarded, std::nullopt};
  }
  return {SessionFileState::Restored, session_from_file(*file)};
}

}  // namespace vorla::desktop
