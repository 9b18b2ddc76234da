/*
 * Finds the public address and country that traffic leaves from, by asking lookup services over
 * HTTP and reducing each JSON answer to one short text. probe_exits checks that a kernel is alive,
 * then runs probe_exit directly and, when a mode is given, through the local port as well.
 * probe_exit walks the addresses until exit_text_of accepts a body, and exit_text_of relies on
 * plausible_exit_address to reject unusable addresses. Failures along the way shrink to an empty
 * string, so the reply keeps its two fields.
 */
#include "desktop/connection/exit_probes.hpp"

#include <array>
#include <chrono>
#include <future>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "client/answer_checks.hpp"
#include "client/http.hpp"
#include "desktop/connection/commands.hpp"
#include "desktop/connection/probe_addresses.hpp"
#include "desktop/kernel/kernel_state.hpp"

namespace vorla::desktop {
namespace {

// Total time for one lookup, not for the whole probe: the worst case grows by this much with each
// address in the list.
constexpr std::chrono::milliseconds kLookupLimit{4000};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The four parts of a dotted IPv4 address, or none.
std::optional<std::array<unsigned, 4>> ipv4_parts(std::string_view text) {
  std::array<unsigned, 4> parts{};
  std::size_t index = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = text.find('.', pos);
    const std::string_view part =
        text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // A fifth part stops here before it could be written past the array, and an empty part covers
    // "1..2.3" and a trailing dot. The three-digit cap keeps the value at 999 or less, so the sum
    // below cannot overflow.
    if (index == 4 || part.empty() || part.size() > 3) return std::nullopt;
    if (part.size() > 1 && part[0] == '0') return std::nullopt;  // 010 is no decimal part
    unsigned value = 0;
    for (char c : part) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    parts[index++] = value;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // Too few parts end the loop normally: "1.2.3" arrives here with index 3.
  if (index != 4) return std::nullopt;
  return parts;
}

// These three /24 blocks are reserved for examples in documentation, so they cannot be a real exit
// address.
bool in_documentation_network(const std::array<unsigned, 4>& p) {
  return (p[0] == 192 && p[1] == 0 && p[2] == 2) || (p[0] == 198 && p[1] == 51 && p[2] == 100) ||
         (p[0] == 203 && p[1] == 0 && p[2] == 113);
}

// The pointer refers into `object` and is valid only while that lives unchanged. A member that is
// missing or not a string gives null, which lets callers try the next key.
const std::string* text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The answer holds only for the moment of the check; the kernel may stop as soon as the lock is
// released.
bool alive_record(Guarded<KernelState>& kernel_state) {
  return kernel_state.update([](KernelState& k) {
    return k.running_kernel != nullptr && kernel_alive(k.running_kernel->launch);
  });
}

}  // namespace

nlohmann::ordered_json exit_probes_json(const ExitProbes& probes) {
  nlohmann::ordered_json j;
  j["direct"] = probes.direct;
  j["proxy"] = probes.proxy;
  return j;
}

bool plausible_exit_address(std::string_view address) {
  if (const auto parts = ipv4_parts(address)) return !in_documentation_network(*parts);
  // The shortest IPv6 text is "::", and 45 characters is the longest form, with an embedded IPv4
  // tail. Only the characters are checked after this, not the grouping.
  if (address.size() < 2 || address.size() > 45) return false;
  if (address.find(':') == std::string_view::npos) return false;
  for (char c : address) {
    if (!is_hex_digit(c) && c != '.' && c != ':') return false;
  }
  return true;
}

std::optional<std::string> exit_text_of(std::string_view body) {
  const std::optional<nlohmann::json> parsed = parse_answer_json(utf8_lossy(body));
  if (!parsed) return std::nullopt;
  const nlohmann::json& answer = *parsed;
  if (!answer.is_object()) return std::nullopt;
  const std::string* address = text_member(answer, "ip");
  // "query" is consulted only when "ip" is absent or not a string; an "ip" string that later
  // proves implausible rejects the whole answer.
  if (address == nullptr) address = text_member(answer, "query");
  if (address == nullptr) return std::nullopt;
  const std::string* country = nullptr;
  for (const char* key : {"country_code", "countryCode", "country_iso"}) {
    if ((country = text_member(answer, key)) != nullptr) break;
  }
  if (country == nullptr) return std::nullopt;
  const std::string_view code = trim_white_space(*country);
  if (code.size() != 2 || !is_ascii_letter(code[0]) || !is_ascii_letter(code[1])) {
    return std::nullopt;
  }
  const std::string_view trimmed = trim_white_space(*address);
  if (!plausible_exit_address(trimmed)) return std::nullopt;
  std::string upper(code);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return upper + " " + std::string(trimmed);
}

std::string probe_exit(bool through_kernel, const std::vector<std::string>& lookup_urls,
                       std::uint16_t mixed_port) {
  HttpLimits limits;
  limits.total_timeout = kLookupLimit;
  for (const std::string& url : lookup_urls) {
    // A client per lookup, so each lookup's limit is its own.
    std::optional<HttpClient> client;
    if (through_kernel) {
      ClientResult<HttpClient> built =
          build_http_client("http://127.0.0.1:" + std::to_string(mixed_port), limits);
      if (!built) continue;
      client.emplace(std::move(built).value());
    } else {
      client.emplace(build_direct_http_client(limits));
    }
    HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", std::string(kExitLookupUserAgent)}};
    Result<HttpAnswer, HttpFailure> answer = send_http(*client, request);
    // A transport failure, a status outside 200 to 299 or an unusable body all just move on to the
    // next address.
    if (!answer || answer->status < 200 || answer->status > 299) continue;
    if (std::optional<std::string> text = exit_text_of(answer->body)) return *text;
  }
  return "";
}

ExitProbes probe_exits(Guarded<KernelState>& kernel_state, std::optional<ConnectionMode> mode,
                       const std::vector<std::string>& lookup_urls, std::uint16_t mixed_port) {
  if (!alive_record(kernel_state)) return {};
  const bool proxied = mode.has_value();
  ExitProbes out;
  if (!proxied) {
    out.direct = probe_exit(false, lookup_urls, mixed_port);
    return out;
  }
  // The proxied probe on a thread of its own; if no thread can be had, one after the other.
  std::future<std::string> through;
  // The task borrows `lookup_urls` by reference. That holds because the future is local and,
  // coming from std::async, waits for the task even if this function exits by an exception.
  try {
    through = std::async(std::launch::async, [&lookup_urls, mixed_port] {
      return probe_exit(true, lookup_urls, mixed_port);
    });
  } catch (const std::system_error&) {
  }
  out.direct = probe_exit(false, lookup_urls, mixed_port);
  try {
    // An invalid future means no thread was started, so the probe runs here instead. get()
    // rethrows what the task threw; catching it keeps the direct result already obtained.
    out.proxy = through.valid() ? through.get() : probe_exit(true, lookup_urls, mixed_port);
  } catch (const std::exception&) {
    out.proxy.clear();
  }
  return out;
}

CommandReply cmd_probe_exits(CommandContext& ctx, const ModeArgs& args) {
  return exit_probes_json(
      probe_exits(ctx.state.kernel_state, parse_connection_mode(args.mode),
                  probe_addresses().exit_lookup_urls));
}

}  // namespace vorla::desktop
