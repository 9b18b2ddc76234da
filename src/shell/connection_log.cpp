/*
 * Keeps a bounded log of connection events as one JSON array in the data folder, oldest entry
 * first. An append loads the whole array, adds an entry, trims the oldest beyond the limit and
 * rewrites the file; clearing writes an empty array. Both hold the same process-wide lock, while
 * the load functions take none. The reply built for display is reversed, newest first.
 */
#include "desktop/shell/connection_log.hpp"

#include <chrono>

#include "base/ascii.hpp"
#include "base/mutex.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "client/json_record.hpp"
#include "client/json_write.hpp"
#include "client/private_file.hpp"

namespace vorla::desktop {
namespace {

using json_record::Field;
using json_record::FieldType;
using json_record::RecordShape;

// The keys here must match those event_json writes, or the log could not be read back.
const RecordShape& event_shape() {
  static const RecordShape shape{{
      {"atMs", FieldType::U64, true},
      {"level", FieldType::Text, true},
      {"message", FieldType::Text, true},
  }};
  return shape;
}

// One lock for every append and clear in the process: each append reads the whole file and
// rewrites it, so two overlapping ones would otherwise drop an entry.
// Never destroyed: a worker may still append while the process ends.
Mutex& log_mutex() {
  static auto& mu = *new Mutex;
  return mu;
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

nlohmann::ordered_json event_json(const ConnEvent& e) {
  nlohmann::ordered_json item;
  item["atMs"] = e.at_ms;
  item["level"] = e.level;
  item["message"] = e.message;
  return item;
}

std::string log_json(const std::vector<ConnEvent>& events) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : events) list.push_back(event_json(e));
  return to_compact_json(list);
}

}  // namespace

// Matching is exact, so "Error" becomes "info". The result may view the caller's own text, so it
// must not outlive it.
std::string_view connection_log_level(std::string_view level) {
  if (level == "ok" || level == "info" || level == "error") return level;
  return "info";
}

// A file that can't be read, is not valid UTF-8 or does not parse to the shape counts as an empty
// log, so the next append starts it afresh.
std::vector<ConnEvent> load_connection_log_file(const std::filesystem::path& data_dir) {
  auto text = read_whole_file(data_dir / kConnectionLogFileName);
  if (!text || !is_valid_utf8(*text)) return {};
  auto records = json_record::parse_record_list(*text, event_shape());
  if (!records) return {};
  std::vector<ConnEvent> out;
  out.reserve(records->size());
  for (const auto& r : *records) {
    out.push_back(ConnEvent{r.unsigned_integer("atMs"), r.text("level"), r.text("message")});
  }
  return out;
}

void append_connection_log(const std::filesystem::path& data_dir, std::string_view level,
                           std::string_view message) {
  try {
    const std::string_view trimmed = trim_white_space(message);
    if (trimmed.empty()) return;
    // Taken before the load and held through the write; blank messages have already returned
    // without waiting for it.
    MutexLock lock(log_mutex());
    auto events = load_connection_log_file(data_dir);
    events.push_back(
        ConnEvent{now_ms(), std::string(connection_log_level(level)), std::string(trimmed)});
    if (events.size() > kConnectionLogLimit) {
      // Erases from the front, so the newest entries stay; a file found 3 over the limit after the
      // push loses its 3 oldest at once.
      events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(kConnectionLogLimit));
    }
    // The folder is not created here; a failed write loses this entry and nothing more.
    (void)replace_file_whole(data_dir / kConnectionLogFileName, log_json(events));
  } catch (const std::exception&) {
    // Appending never reports anything.
  }
}

nlohmann::ordered_json load_connection_log(const std::filesystem::path& data_dir) {
  auto events = load_connection_log_file(data_dir);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto it = events.rbegin(); it != events.rend(); ++it) list.push_back(event_json(*it));
  return list;
}

// Unlike an append, this creates the data folder if needed and reports failures; success is a JSON
// null.
Result<nlohmann::ordered_json, std::string> clear_connection_log(
    const std::filesystem::path& data_dir) {
  MutexLock lock(log_mutex());
  if (auto made = ensure_data_dir(data_dir); !made) return fail(made.error());
  if (auto written = replace_file_whole(data_dir / kConnectionLogFileName, "[]"); !written) {
    return fail(written.error());
  }
  return nlohmann::ordered_json(nullptr);
}

// Answers null even if nothing was stored, since the append swallows its failures.
nlohmann::ordered_json note_connection(const std::filesystem::path& data_dir,
                                       std::string_view message) {
  append_connection_log(data_dir, "info", message);
  return nullptr;
}

}  // namespace vorla::desktop
