// api_route: registers one endpoint of the service's API in both request forms. The plain form is
// "/api/v1" + path; the encrypted form is the hashed path with an AES-GCM body (POST) or "q"
// parameter (GET) and an "x-salt" nonce, and gets an encrypted answer when it asks with
// "x-encrypt-response" "1". Handlers see only the decrypted request and return a plain reply;
// every request is logged (GET /__dev/requests) and armed faults apply before the handler runs.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "dev_state.hpp"

namespace httplib {
class Server;
}

namespace vorla::dev {

struct DevRequest {
  std::string method;  // "GET" or "POST"
  std::string path;    // API path below "/api/v1", e.g. "/user/info"
  bool encrypted = false;
  std::multimap<std::string, std::string>
      params;  // query parameters ("q" of the encrypted form removed)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // plaintext body (or the decrypted "q" payload)
  nlohmann::json json;        // the body parsed as JSON; null when empty or not JSON
  std::string authorization;  // the "Authorization" header, "" when absent
};

struct DevReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// {"status": "success", "message": "操作成功", "data": data}
DevReply ok_reply(nlohmann::ordered_json data);
// {"status": "fail", "message": message} with the given HTTP status.
DevReply fail_reply(int status, const std::string& message);

// Runs with DevState::mu held: keep it short, never sleep.
using DevHandler = std::function<DevReply(DevState&, const DevRequest&)>;

// method is "GET" or "POST"; path begins with "/" and is below "/api/v1".
void api_route(httplib::Server& server, DevState& state, const std::string& method,
               const std::string& path, DevHandler handler);

}  // namespace vorla::dev
