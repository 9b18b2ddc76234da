// The invoke road of the web-view framework: one command call from the page and its reply channel.
//
// InvokeReply is a small copyable handle; every copy refers to the same channel. The first answer
// wins and later ones are dropped, so a call is answered exactly once; when the last copy goes
// away unanswered, the call is rejected with kTaskFailedText (a body that died, a task that never
// ran). Thread-safe: any thread may answer; the backend's sink decides where the page hears it
// (the GTK backend marshals every answer onto the main thread).
//
// No GTK here: the command dispatcher and the headless command harness use this header too.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vorla::host {

class AppHandle;

// The rejection text of a call whose body failed without answering (threw, or was dropped).
inline constexpr std::string_view kTaskFailedText = "task failed";

// The framework's own rejection texts.
[[nodiscard]] std::string command_not_found_text(std::string_view command);
[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command,
                                            std::string_view reading_error);

class InvokeReply {
 public:
  // Receives the one answer: ok with the reply's JSON text, or not ok with the error text.
  // Called at most once, from whichever thread answers.
  using Sink = std::function<void(bool ok, std::string payload)>;

  explicit InvokeReply(Sink sink);

  // Answers with a JSON value (written compactly, keys in their order).
  void resolve(const nlohmann::ordered_json& value) const;
  // Answers with an already serialised JSON text.
  void resolve_text(std::string json_text) const;
  // Rejects the page's call with exactly this text.
  void reject(std::string error_text) const;
  // True once some copy has answered.
  [[nodiscard]] bool answered() const;

 private:
  struct Channel;
  std::shared_ptr<Channel> channel_;
};

// One command call: the name, the argument object (as the page sent it; not necessarily an
// object) and the reply channel. The application handle outlives every call.
struct InvokeCall {
  std::string command;
  nlohmann::json args;
  InvokeReply reply;
  AppHandle& app;
};

// The one invoke handler: returns whether it handled the call. A call it does not handle is
// rejected by the framework with command_not_found_text. Called on the thread that received the
// call (the GTK main thread in the window).
using InvokeHandler = std::function<bool(InvokeCall& call)>;

}  // namespace vorla::host
