// The state file: strict JSON reading, whole-file writes and the flock discipline.
#include "standin/macos_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/atomic_file.hpp"
#include "base/io_error.hpp"
#include "base/unique_fd.hpp"

namespace vorla::macos_standin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Thrown by the readers below at the first value that breaks the format; text carries the place
// and the reason, such as "routes[2].netif: not a string". It isn't a std::exception, so
// parse_state needs a catch clause of its own for it.
struct FormatError {
  std::string text;
};

// Finds a required key. The result is a reference into obj, so it holds only as long as the parsed
// document does. A key with a null value counts as present; the caller's type check decides about
// it.
const json& member(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end()) throw FormatError{where + ": missing \"" + key + "\""};
  return *it;
}

// The strict half that member does not cover: this refuses extra keys, member refuses absent ones.
// Because of it, a misspelt optional key such as "time" for "times" is an error instead of
// silently leaving the default in place.
void only_keys(const json& obj, std::initializer_list<const char*> keys, const std::string& where) {
  if (!obj.is_object()) throw FormatError{where + ": not an object"};
  for (const auto& [k, v] : obj.items()) {
    bool known = false;
    for (const char* key : keys) known = known || k == key;
    if (!known) throw FormatError{where + ": unknown key \"" + k + "\""};
  }
}

std::string text(const json& v, const std::string& where) {
  if (!v.is_string()) throw FormatError{where + ": not a string"};
  return v.get<std::string>();
}

bool flag(const json& v, const std::string& where) {
  if (!v.is_boolean()) throw FormatError{where + ": not a boolean"};
  return v.get<bool>();
}

// The parser stores only non-negative integers as unsigned, so -1 and 80.0 both fail the type
// test. The bound is checked before the callers narrow the value: port 65536 is refused here,
// where a bare cast to 16 bits would turn it into 0.
std::uint64_t unsigned_number(const json& v, std::uint64_t max, const std::string& where) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
    throw FormatError{where + ": not an integer from 0 to " + std::to_string(max)};
  }
  return v.get<std::uint64_t>();
}

// All three keys are required even for a proxy that is off; an empty server and port 0 are
// accepted, and those are what a default ProxySetting renders to.
ProxySetting read_proxy(const json& v, const std::string& where) {
  only_keys(v, {"enabled", "server", "port"}, where);
  ProxySetting p;
  p.enabled = flag(member(v, "enabled", where), where + ".enabled");
  p.server = text(member(v, "server", where), where + ".server");
  p.port = static_cast<std::uint16_t>(unsigned_number(member(v, "port", where), 65535, where + ".port"));
  return p;
}

json write_proxy(const ProxySetting& p) {
  return json{{"enabled", p.enabled}, {"server", p.server}, {"port", p.port}};
}

// Hands read_one each element with a label for its errors: the third route is "routes[2]". The key
// itself is required, so a caller with an optional list has to test contains first.
template <class F>
void each_element(const json& doc, const char* key, F&& read_one) {
  const json& list = member(doc, key, "state");
  if (!list.is_array()) throw FormatError{std::string(key) + ": not an array"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    read_one(list[i], std::string(key) + "[" + std::to_string(i) + "]");
  }
}

// These words must match the ones read_doc compares against, or a rendered state will not read
// back.
const char* answer_text(PromptAnswer a) {
  switch (a) {
    case PromptAnswer::Allow: return "allow";
    case PromptAnswer::Cancel: return "cancel";
    case PromptAnswer::Fail: return "fail";
  }
  // Reached only by a value outside the three enumerators, which then renders as "allow".
  return "allow";
}

std::vector<std::string> text_list(const json& v, const std::string& where) {
  if (!v.is_array()) throw FormatError{where + ": not an array"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    out.push_back(text(v[i], where + "[" + std::to_string(i) + "]"));
  }
  return out;
}

// An absent optional key leaves the ToolFault initialiser standing, so the defaults of the file
// format live in that struct and not here.
ToolFault read_fault(const json& e, const std::string& w) {
  only_keys(e, {"tool", "args", "status", "stdout", "stderr", "kill_caller", "times"}, w);
  ToolFault f;
  f.tool = text(member(e, "tool", w), w + ".tool");
  f.args = text_list(member(e, "args", w), w + ".args");
  if (e.contains("status")) {
    f.status = static_cast<int>(unsigned_number(e["status"], 255, w + ".status"));
  }
  if (e.contains("stdout")) f.out = text(e["stdout"], w + ".stdout");
  if (e.contains("stderr")) f.err = text(e["stderr"], w + ".stderr");
  if (e.contains("kill_caller")) f.kill_caller = flag(e["kill_caller"], w + ".kill_caller");
  // Absent and 0 stay distinct: without the key times is empty, while "times": 0 gives a present
  // count of zero.
  if (e.contains("times")) {
    f.times = static_cast<std::uint32_t>(unsigned_number(e["times"], 0xFFFFFFFFu, w + ".times"));
  }
  return f;
}

// Each condition below has to name the same default that read_fault falls back to. Status 0 is
// written because the default is 1; if it were left out, the fault would come back with status 1.
json write_fault(const ToolFault& f) {
  json out{{"tool", f.tool}, {"args", f.args}};
  if (f.status != 1) out["status"] = f.status;
  if (!f.out.empty()) out["stdout"] = f.out;
  if (!f.err.empty()) out["stderr"] = f.err;
  if (f.kill_caller) out["kill_caller"] = true;
  // Tests whether a count is present, not its value, so a count of 0 is written too.
  if (f.times) out["times"] = *f.times;
  return out;
}

// Builds the state in a local value and throws at the first problem, so a caller gets a complete
// state or none. A new field has to be added to the key list here, read below and written in
// render_state: an unlisted key makes the next read fail, and an unwritten field is lost at the
// next update.
MacState read_doc(const json& doc) {
  only_keys(doc, {"services", "routes", "console_user", "admin_prompt", "prompts_shown",
                  "signatures", "xattrs", "launchd_jobs", "networksetup_calls", "faults"},
            "state");
  MacState s;
  each_element(doc, "services", [&](const json& e, const std::string& w) {
    only_keys(e, {"name", "enabled", "web", "secure_web", "socks"}, w);
    NetworkService svc;
    svc.name = text(member(e, "name", w), w + ".name");
    svc.enabled = flag(member(e, "enabled", w), w + ".enabled");
    svc.web = read_proxy(member(e, "web", w), w + ".web");
    svc.secure_web = read_proxy(member(e, "secure_web", w), w + ".secure_web");
    svc.socks = read_proxy(member(e, "socks", w), w + ".socks");
    s.services.push_back(std::move(svc));
  });
  each_element(doc, "routes", [&](const json& e, const std::string& w) {
    only_keys(e, {"destination", "gateway", "flags", "netif", "expire"}, w);
    Route r;
    r.destination = text(member(e, "destination", w), w + ".destination");
    r.gateway = text(member(e, "gateway", w), w + ".gateway");
    r.flags = text(member(e, "flags", w), w + ".flags");
    r.netif = text(member(e, "netif", w), w + ".netif");
    // An absent "expire" and an empty one read the same; render_state writes the key either way.
    r.expire = e.contains("expire") ? text(e["expire"], w + ".expire") : "";
    s.routes.push_back(std::move(r));
  });
  const json& console = member(doc, "console_user", "state");
  only_keys(console, {"uid", "gid"}, "console_user");
  s.console_user.uid = static_cast<std::uint32_t>(
      unsigned_number(member(console, "uid", "console_user"), 0xFFFFFFFFu, "console_user.uid"));
  s.console_user.gid = static_cast<std::uint32_t>(
      unsigned_number(member(console, "gid", "console_user"), 0xFFFFFFFFu, "console_user.gid"));
  const json& prompt = member(doc, "admin_prompt", "state");
  only_keys(prompt, {"answer"}, "admin_prompt");
  const std::string answer = text(member(prompt, "answer", "admin_prompt"), "admin_prompt.answer");
  // The comparison is exact, so "Allow" is refused.
  if (answer == "allow") s.admin_prompt = PromptAnswer::Allow;
  else if (answer == "cancel") s.admin_prompt = PromptAnswer::Cancel;
  else if (answer == "fail") s.admin_prompt = PromptAnswer::Fail;
  else throw FormatError{"admin_prompt.answer: not \"allow\", \"cancel\" or \"fail\""};
  each_element(doc, "prompts_shown", [&](const json& e, const std::string& w) {
    only_keys(e, {"prompt", "command"}, w);
    PromptShown p;
    const json& text_or_null = member(e, "prompt", w);
    // Null leaves prompt empty, which stays different from a prompt with the text "". The key
    // itself must be there in both cases.
    if (!text_or_null.is_null()) p.prompt = text(text_or_null, w + ".prompt");
    p.command = text(member(e, "command", w), w + ".command");
    s.prompts_shown.push_back(std::move(p));
  });
  const json& sigs = member(doc, "signatures", "state");
  if (!sigs.is_object()) throw FormatError{"signatures: not an object"};
  for (const auto& [path, e] : sigs.items()) {
    const std::string w = "signatures[" + path + "]";
    only_keys(e, {"signed", "identifier", "authority", "cdhash"}, w);
    // An absent authority or cdhash becomes the empty string, the same value for which
    // render_state leaves the key out, so such entries survive a round trip.
    s.signatures[path] = Signature{flag(member(e, "signed", w), w + ".signed"),
                                   text(member(e, "identifier", w), w + ".identifier"),
                                   e.contains("authority") ? text(e["authority"], w + ".authority")
                                                           : "",
                                   e.contains("cdhash") ? text(e["cdhash"], w + ".cdhash") : ""};
  }
  const json& xattrs = member(doc, "xattrs", "state");
  if (!xattrs.is_object()) throw FormatError{"xattrs: not an object"};
  for (const auto& [path, attrs] : xattrs.items()) {
    const std::string w = "xattrs[" + path + "]";
    if (!attrs.is_object()) throw FormatError{w + ": not an object"};
    // Taking the reference creates the entry before any attribute is read, so a path with an empty
    // object keeps its place in the map.
    auto& out = s.xattrs[path];
    for (const auto& [name, value] : attrs.items()) out[name] = text(value, w + "." + name);
  }
  each_element(doc, "launchd_jobs", [&](const json& e, const std::string& w) {
    s.launchd_jobs.push_back(text(e, w));
  });
  // Later additions to the format: optional, so older files still read.
  if (doc.contains("networksetup_calls")) {
    // Guarded by contains because each_element treats a missing key as an error; without the key
    // the list stays empty.
    each_element(doc, "networksetup_calls", [&](const json& e, const std::string& w) {
      s.networksetup_calls.push_back(text_list(e, w));
    });
  }
  if (doc.contains("faults")) {
    each_element(doc, "faults", [&](const json& e, const std::string& w) {
      s.faults.push_back(read_fault(e, w));
    });
  }
  return s;
}

// flock on the lock file for the life of this value; the descriptor is ours alone, so threads of
// one process serialise through it exactly as separate processes do.
class FileLock {
 public:
  // Waits until the lock is granted. A flock belongs to the open file description, and each call
  // opens a new one, so a thread that already holds the exclusive lock and calls this again waits
  // on itself forever. The lock has its own file because a rename puts a new file at the state
  // path: a lock on the old one would not hold back a process that opens the new one. O_CLOEXEC
  // keeps a program started meanwhile from inheriting the descriptor and with it the lock.
  static Result<FileLock, std::string> take(const fs::path& path, int how) {
    // Read-only is enough for flock, so a user who may not write the lock file can still take it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return fail(path.string() + ": " + last_io_error_text());
    while (::flock(fd.get(), how) != 0) {
      // A signal may interrupt the wait; that only means trying again. Other errors end the
      // attempt, and the descriptor goes with fd.
      if (errno != EINTR) return fail(path.string() + ": " + last_io_error_text());
    }
    return FileLock(std::move(fd));
  }

 private:
  // Private so that take is the way to get one, after flock has succeeded.
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it releases the lock
};

// The caller must hold the lock, shared or exclusive. It is not taken here because update calls
// this while holding it.
Result<MacState, std::string> read_unlocked(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only a missing file stands for the default Mac, and nothing is stored at this point. An
    // existing but empty file goes on to the parser and fails there.
    if (errno == ENOENT) return default_mac();
    return fail(path.string() + ": " + last_io_error_text());
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = parse_state(ss.str());
  if (!parsed) return fail(path.string() + ": " + parsed.error());
  return parsed;
}

// The caller must hold the exclusive lock; a shared one would let two writers meet on the same
// temporary file.
Status<std::string> write_unlocked(const fs::path& path, const MacState& state) {
  // Writers hold the lock file exclusively, so one fixed temporary name serves them all.
  const Status<int> written =
      write_file_atomic(path, render_state(state),
                        AtomicWrite{.mode = 0644, .durability = Durability::None,
                                    .temp = TempFile::FreshFixed});
  if (!written) return fail(path.string() + ": " + io_error_text(written.error()));
  return {};
}

}  // namespace

// Also the starting point of update when no state file exists, so the first change stores this
// whole state plus the change. Fields not set here keep the initialisers of MacState: user 501:20,
// prompts allowed, empty lists and maps.
MacState default_mac() {
  MacState s;
  s.services = {NetworkService{"Wi-Fi", true, {}, {}, {}},
                NetworkService{"Bluetooth PAN", false, {}, {}, {}},
                NetworkService{"Thunderbolt Bridge", true, {}, {}, {}}};
  s.routes = {Route{"default", "192.168.1.1", "UGScg", "en0", ""},
              Route{"127", "127.0.0.1", "UCS", "lo0", ""},
              Route{"127.0.0.1", "127.0.0.1", "UH", "lo0", ""},
              Route{"169.254", "link#11", "UCS", "en0", "!"},
              Route{"192.168.1", "link#11", "UCS", "en0", "!"},
              Route{"192.168.1.1/32", "link#11", "UCS", "en0", "!"},
              Route{"224.0.0/4", "link#11", "UmCS", "en0", "!"},
              Route{"255.255.255.255/32", "link#11", "UCS", "en0", "!"}};
  return s;
}

// Works in two passes: parsing with a watch for repeated keys, then read_doc for the format.
// Exceptions from either become an error text, so callers see only the Result.
Result<MacState, std::string> parse_state(const std::string& json_text) {
  try {
    // nlohmann keeps the last of two equal keys; a record of ours must refuse them.
    std::vector<std::set<std::string>> open_objects;
    // The callback has no way to report an error of its own, so it notes the first repeated key
    // here and the check after the parse acts on it.
    std::string duplicate;
    // One set of keys per open object, innermost last, so "enabled" may occur in both "web" and
    // "socks". In {"a":1,"b":{"a":2},"a":3} the inner "a" goes into a second set, which is popped
    // at the inner brace; the last "a" then meets the first one and is recorded.
    json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::object_start) open_objects.emplace_back();
      if (event == json::parse_event_t::object_end && !open_objects.empty()) open_objects.pop_back();
      if (event == json::parse_event_t::key && !open_objects.empty() &&
          !open_objects.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
        duplicate = parsed.get<std::string>();
      }
      // Returning false would drop the value from the document.
      return true;
    };
    const json doc = json::parse(json_text, check);
    // Comes before read_doc, which would see only one of the two values. Malformed text has
    // already thrown by now, so a syntax error is reported first.
    if (!duplicate.empty()) return fail("key \"" + duplicate + "\" given twice");
    return read_doc(doc);
  } catch (const FormatError& e) {
    return fail(e.text);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

// The counterpart of read_doc. Keys come out in the order they are added here, since ordered_json
// keeps insertion order, and map entries in sorted order, so equal states give equal text.
std::string render_state(const MacState& s) {
  json doc = json::object();
  // Starts as an explicit array so that an empty list renders as [] and not null, which
  // each_element would refuse. The explicit objects further down do the same for {}.
  json services = json::array();
  for (const auto& svc : s.services) {
    services.push_back(json{{"name", svc.name},
                            {"enabled", svc.enabled},
                            {"web", write_proxy(svc.web)},
                            {"secure_web", write_proxy(svc.secure_web)},
                            {"socks", write_proxy(svc.socks)}});
  }
  doc["services"] = std::move(services);
  json routes = json::array();
  for (const auto& r : s.routes) {
    routes.push_back(json{{"destination", r.destination},
                          {"gateway", r.gateway},
                          {"flags", r.flags},
                          {"netif", r.netif},
                          {"expire", r.expire}});
  }
  doc["routes"] = std::move(routes);
  doc["console_user"] = json{{"uid", s.console_user.uid}, {"gid", s.console_user.gid}};
  doc["admin_prompt"] = json{{"answer", answer_text(s.admin_prompt)}};
  json shown = json::array();
  for (const auto& p : s.prompts_shown) {
    // Both branches are wrapped in json to give the conditional one type; a missing prompt becomes
    // null.
    shown.push_back(json{{"prompt", p.prompt ? json(*p.prompt) : json(nullptr)},
                         {"command", p.command}});
  }
  doc["prompts_shown"] = std::move(shown);
  json sigs = json::object();
  for (const auto& [path, sig] : s.signatures) {
    sigs[path] = json{{"signed", sig.is_signed}, {"identifier", sig.identifier}};
    if (!sig.authority.empty()) sigs[path]["authority"] = sig.authority;
    if (!sig.cdhash.empty()) sigs[path]["cdhash"] = sig.cdhash;
  }
  doc["signatures"] = std::move(sigs);
  json xattrs = json::object();
  for (const auto& [path, attrs] : s.xattrs) {
    json a = json::object();
    for (const auto& [name, value] : attrs) a[name] = value;
    xattrs[path] = std::move(a);
  }
  doc["xattrs"] = std::move(xattrs);
  doc["launchd_jobs"] = s.launchd_jobs;
  // Written only when in use, so a state of the earlier format renders exactly as before.
  if (!s.networksetup_calls.empty()) doc["networksetup_calls"] = s.networksetup_calls;
  if (!s.faults.empty()) {
    json faults = json::array();
    for (const auto& f : s.faults) faults.push_back(write_fault(f));
    doc["faults"] = std::move(faults);
  }
  // Replacement keeps invalid UTF-8 from a caller's bytes from turning into a throw here.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Touches no file. The paths are built from dir_ because tools_dir has been moved from by then;
// this relies on dir_ being declared first in the class.
StateFile::StateFile(fs::path tools_dir)
    : dir_(std::move(tools_dir)),
      path_(dir_ / kStateFileName),
      lock_path_(dir_ / (std::string(kStateFileName) + ".lock")) {}

// Readers share the lock and wait only for a writer. The folder must exist, since taking the lock
// creates the lock file there when it is missing.
Result<MacState, std::string> StateFile::read() const {
  auto lock = FileLock::take(lock_path_, LOCK_SH);
  if (!lock) return fail(lock.error());
  return read_unlocked(path_);
}

// Stores the given state without looking at the current one, so a change another process made
// since the caller's read is overwritten. Use update to build on what is there.
Status<std::string> StateFile::write(const MacState& state) const {
  auto lock = FileLock::take(lock_path_, LOCK_EX);
  if (!lock) return fail(lock.error());
  return write_unlocked(path_, state);
}

// The change runs with the exclusive lock held, so it must not call a method of a StateFile on the
// same folder: that call would wait for this one to end.
Status<std::string> StateFile::update(const std::function<bool(MacState&)>& change) const {
  auto lock = FileLock::take(lock_path_, LOCK_EX);
  if (!lock) return fail(lock.error());
  auto state = read_unlocked(path_);
  if (!state) return fail(state.error());
  try {
    // Returning false counts as success: edits already made to the state are dropped, and a
    // missing file stays missing.
    if (!change(state.value())) return {};
  } catch (const std::exception& e) {
    // Nothing has been written yet, so the stored state is as it was before the call.
    return fail(std::string("state change failed: ") + e.what());
  }
  return write_unlocked(path_, state.value());
}

// Does not look for an equal row: adding a route twice gives two rows, and one remove_routes call
// drops both.
Status<std::string> StateFile::add_route(const Route& route) const {
  return update([&](MacState& s) {
    s.routes.push_back(route);
    return true;
  });
}

Status<std::string> StateFile::remove_routes(const std::string& netif,
                                             const std::vector<std::string>& destinations) const {
  return update([&](MacState& s) {
    const auto before = s.routes.size();
    std::erase_if(s.routes, [&](const Route& r) {
      return r.netif == netif &&
             std::find(destinations.begin(), destinations.end(), r.destination) != destinations.end();
    });
    // Without a match the file is not rewritten and the call still succeeds, so removing routes
    // twice is harmless.
    return s.routes.size() != before;
  });
}

Status<std::string> StateFile::set_admin_prompt(PromptAnswer answer) const {
  return update([&](MacState& s) {
    s.admin_prompt = answer;
    return true;
  });
}

// Equal faults are not merged: planning one twice stores two entries, each with its own count.
Status<std::string> StateFile::add_fault(const ToolFault& fault) const {
  return update([&](MacState& s) {
    s.faults.push_back(fault);
    return true;
  });
}

// Replaces uid and gid together; a default ConsoleUser brings back 501:20.
Status<std::string> StateFile::set_console_user(ConsoleUser user) const {
  return update([&](MacState& s) {
    s.console_user = user;
    return true;
  });
}

}  // namespace vorla::macos_standin
