/*
 * Registers each API endpoint under two URLs, a plain one below "/api/v1" and a hashed one whose
 * payload is encrypted, and runs both through the same handler. A request is first normalised into
 * a DevRequest, decrypted if need be, then logged in the shared DevState, where an armed fault may
 * be picked up. The fault can delay the request, replace the answer outright or spoil the
 * encrypted reply; otherwise the handler's DevReply is sent. The log, the fault list and the
 * handlers' data are touched only with DevState::mu held, while decryption, delays and writing the
 * response happen outside it.
 */
#include "api_route.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace vorla::dev {
namespace {

// httplib matches route patterns as regular expressions, so a literal path needs its special
// characters escaped: "/a.b" becomes "/a\.b", which no longer matches "/axb".
std::string regex_escape(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The result is a view into the caller's text, so that text has to outlive it; a temporary string
// lasts only to the end of the full expression.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The first armed fault for this path, used up by one.
std::optional<Fault> take_fault(DevState& state, const std::string& path) {
  for (auto it = state.faults.begin(); it != state.faults.end(); ++it) {
    if (it->path != "*" && it->path != path) continue;
    // Copied before the erase below, which would otherwise leave nothing to return. A count of 2
    // serves two requests and then disappears; a count of 0 or less is never decremented, so that
    // fault stays armed.
    Fault f = *it;
    if (it->count > 0 && --it->count == 0) state.faults.erase(it);
    return f;
  }
  return std::nullopt;
}

// A body of `size` bytes, with or without an announced length.
void stream_bytes(httplib::Response& res, std::size_t size, bool chunked) {
  auto chunk = std::make_shared<std::string>(64 * 1024, 'a');
  // httplib calls the provider after this function has returned, and the lambda is copied on the
  // way, so the buffer and the progress counter live in shared pointers that all copies use.
  auto sent = std::make_shared<std::size_t>(0);
  auto provide = [chunk, sent, size](std::size_t, httplib::DataSink& sink) {
    if (*sent >= size) {
      sink.done();
      return true;
    }
    // The last write is cut to what remains: for 8 MiB + 1 byte that is 128 full chunks of 64 KiB
    // and then a single byte.
    const std::size_t n = std::min(chunk->size(), size - *sent);
    *sent += n;
    return sink.write(chunk->data(), n);
  };
  if (chunked) {
    res.set_chunked_content_provider(
        "text/plain",
        [provide](std::size_t off, httplib::DataSink& sink) { return provide(off, sink); });
  } else {
    res.set_content_provider(size, "text/plain",
                             [provide](std::size_t off, std::size_t, httplib::DataSink& sink) {
                               return provide(off, sink);
                             });
  }
}

// Headers and part of an announced body, then the connection is dropped.
void close_early(httplib::Response& res, std::size_t announced, std::size_t sent) {
  // Capped so that no more than the announced length is written. With 1000 announced and 10 sent,
  // the client reads 10 bytes and then loses the connection while waiting for 990.
  auto part = std::make_shared<std::string>(std::min(sent, announced), 'x');
  res.set_content_provider(announced, "application/json",
                           [part](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset == 0 && !part->empty())
                               sink.write(part->data(), part->size());
                             return false;  // aborts: httplib closes the connection
                           });
}

// Seals the reply under a fresh 12-byte nonce, which travels base64-coded in x-salt because the
// client needs it to decrypt. `tamper` selects one deliberate distortion; an empty or unknown
// value gives a well-formed reply. The reply's own content type is not used, since the body is now
// base64 text.
void write_encrypted(const DevState& state, httplib::Response& res, const DevReply& reply,
                     const std::string& tamper) {
  const std::string nonce = random_bytes(12);
  std::string body = b64_encode(seal(state.key, nonce, reply.body));
  // Swaps one base64 character in the middle for a different one: 'A' becomes 'B', anything else
  // becomes 'A', so the text always changes while its length stays the same.
  if (tamper == "flip" && !body.empty())
    body[body.size() / 2] = body[body.size() / 2] == 'A' ? 'B' : 'A';
  if (tamper == "wrap_whitespace") body = "\r\n  " + body + " \n";
  res.status = reply.status;
  if (tamper == "upper_true") {
    res.set_header("x-encrypt-response", "TRUE");
  } else if (tamper == "yes_header") {
    res.set_header("x-encrypt-response", "yes");
  } else {
    res.set_header("x-encrypt-response", "1");
  }
  if (tamper == "bad_salt") {
    res.set_header("x-salt", b64_encode(random_bytes(8)));
  } else if (tamper != "no_salt") {
    res.set_header("x-salt", b64_encode(nonce));
  }
  res.set_content(body, "text/plain; charset=utf-8");
}

void handle(DevState& state, const std::string& method, const std::string& path,
            const DevHandler& handler, bool encrypted, const httplib::Request& req,
            httplib::Response& res) {
  DevRequest dr;
  dr.method = method;
  dr.path = path;
  dr.encrypted = encrypted;
  for (const auto& [name, value] : req.headers) {
    // httplib adds the socket's addresses as pseudo-headers.
    const std::string key = lower(name);
    if (key == "local_addr" || key == "local_port" || key == "remote_addr" ||
        key == "remote_port") {
      continue;
    }
    // Keys are stored in lower case, so handlers look up "host" whatever spelling the client used;
    // of repeated headers the last one stays.
    dr.headers[key] = value;
  }
  dr.authorization = req.get_header_value("Authorization");
  // Only the query counts: httplib also folds a form-encoded body into req.params.
  httplib::Params query;
  if (const std::size_t q = req.target.find('?'); q != std::string::npos) {
    httplib::detail::parse_query_text(req.target.substr(q + 1), query);
  }
  for (const auto& [name, value] : query) {
    // In the encrypted form "q" carries the sealed payload of a GET, so it is kept out of the
    // parameters that handlers and the log see.
    if (!(encrypted && name == "q")) dr.params.emplace(name, value);
  }
  bool undecryptable = false;
  if (encrypted) {
    std::optional<std::string> nonce = b64_decode(trim_ascii(req.get_header_value("x-salt")));
    std::optional<std::string> sealed;
    if (method == "POST") {
      sealed = b64_decode(trim_ascii(req.body));
    } else if (query.count("q") > 0) {
      sealed = b64_decode(query.find("q")->second);
    } else {
      sealed = std::string();  // a GET without payload has nothing to open
    }
    std::optional<std::string> plain;
    if (nonce && nonce->size() == 12 && sealed) {
      // A GET without payload skips decryption and yields an empty body, but still needs a 12-byte
      // nonce. An empty POST body does go through open().
      plain = sealed->empty() && method == "GET" ? std::string() : open(state.key, *nonce, *sealed);
    }
    if (plain) {
      dr.body = std::move(*plain);
    } else {
      undecryptable = true;
    }
  } else {
    dr.body = req.body;
  }
  if (!dr.body.empty()) {
    dr.json = nlohmann::json::parse(dr.body, nullptr, false);
    // Parsing without exceptions marks bad input as discarded; turning that into null lets
    // handlers rely on is_object() alone, and the raw text stays in dr.body.
    if (dr.json.is_discarded()) dr.json = nullptr;
  }

  std::optional<Fault> fault;
  {
    // Logging and taking the fault share one lock, so concurrent requests cannot use the same
    // count twice. The block ends before any delay, which would otherwise stall every other
    // request.
    std::scoped_lock lock(state.mu);
    nlohmann::ordered_json entry;
    entry["method"] = method;
    entry["path"] = path;
    entry["encrypted"] = encrypted;
    entry["target"] = req.target;
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto& [name, value] : dr.headers) headers[name] = value;
    entry["headers"] = std::move(headers);
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [name, value] : dr.params) params[name] = value;
    entry["params"] = std::move(params);
    // Null marks a payload that could not be decrypted, as distinct from an empty body. Such a
    // request is logged and counts against a fault before it gets its 400.
    entry["body"] =
        undecryptable ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(dr.body);
    state.requests.push_back(std::move(entry));
    fault = take_fault(state, path);
  }
  if (undecryptable) {
    DevReply r = fail_reply(400, "请求数据无法还原");
    res.status = r.status;
    res.set_content(r.body, r.content_type);
    return;
  }

  std::string tamper;
  if (fault) {
    const nlohmann::json& p = fault->params;
    // A delay carries on to the handler afterwards, and "answer" only sets the tampering for an
    // encrypted reply. The other modes below return at once, so the handler never runs and its
    // state stays unchanged. An unknown mode has no effect.
    if (fault->mode == "delay") {
      const int ms = std::clamp(p.value("ms", 1000), 0, 60000);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (fault->mode == "reply") {
      res.status = p.value("status", 200);
      res.set_content(p.value("body", std::string()),
                      p.value("content_type", std::string("application/json")));
      return;
    } else if (fault->mode == "close") {
      close_early(res, p.value("announced", std::size_t{1000}), p.value("sent", std::size_t{10}));
      return;
    } else if (fault->mode == "oversize") {
      stream_bytes(res, p.value("size", std::size_t{8 * 1024 * 1024 + 1}),
                   p.value("chunked", false));
      return;
    } else if (fault->mode == "redirect") {
      res.status = 302;
      // Without a "location" the client is sent back to the very target it asked for.
      res.set_header("Location", p.value("location", req.target));
      return;
    } else if (fault->mode == "answer") {
      tamper = p.value("tamper", std::string());
    }
  }

  DevReply reply;
  try {
    // Handlers run with the mutex held, so they use the shared state without locking it
    // themselves. If one throws, the lock is released on the way to the catch and the client gets
    // a 500.
    std::scoped_lock lock(state.mu);
    reply = handler(state, dr);
  } catch (...) {
    reply = fail_reply(500, "dev service handler failed");
  }
  // The reply is encrypted only if the request came by the hashed URL and also asked for it with
  // exactly "1"; otherwise it goes out as plain JSON.
  const auto asked = dr.headers.find("x-encrypt-response");
  if (encrypted && asked != dr.headers.end() && asked->second == "1") {
    write_encrypted(state, res, reply, tamper);
    return;
  }
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type);
}

}  // namespace

DevReply ok_reply(nlohmann::ordered_json data) {
  nlohmann::ordered_json body;
  body["status"] = "success";
  body["message"] = "操作成功";
  body["data"] = std::move(data);
  return {200, body.dump(), "application/json"};
}

DevReply fail_reply(int status, const std::string& message) {
  nlohmann::ordered_json body;
  body["status"] = "fail";
  body["message"] = message;
  return {status, body.dump(), "application/json"};
}

// `path` is given without "/api/v1". The routes keep a reference to `state`, which must therefore
// outlive the server. The hashed URL is computed here once, so a later change of sec_password does
// not move it. Any method other than "POST" is registered as GET.
void api_route(httplib::Server& server, DevState& state, const std::string& method,
               const std::string& path, DevHandler handler) {
  auto shared = std::make_shared<DevHandler>(std::move(handler));
  for (bool encrypted : {false, true}) {
    const std::string pattern =
        encrypted ? hashed_path(path, state.sec_password) : regex_escape("/api/v1" + path);
    auto h = [&state, method, path, shared, encrypted](const httplib::Request& req,
                                                       httplib::Response& res) {
      handle(state, method, path, *shared, encrypted, req, res);
    };
    if (method == "POST") {
      server.Post(pattern, h);
    } else {
      server.Get(pattern, h);
    }
  }
}

}  // namespace vorla::dev
