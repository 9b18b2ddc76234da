#include "host/invoke.hpp"

#include <atomic>

namespace vorla::host {

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reading_error) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reading_error);
}

struct InvokeReply::Channel {
  explicit Channel(Sink s) : sink(std::move(s)) {}
  ~Channel() {
    // The last copy went away unanswered: the body died or its task was dropped.
    deliver(false, std::string(kTaskFailedText));
  }
  void deliver(bool ok, std::string payload) noexcept {
    if (answered.exchange(true)) return;
    try {
      sink(ok, std::move(payload));
    } catch (...) {
      // A sink that throws has lost its page; nothing is left to tell.
    }
  }
  Sink sink;
  std::atomic<bool> answered{false};
};

InvokeReply::InvokeReply(Sink sink) : channel_(std::make_shared<Channel>(std::move(sink))) {}

void InvokeReply::resolve(const nlohmann::ordered_json& value) const {
  // Replacement instead of an exception for text that is not UTF-8.
  resolve_text(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void InvokeReply::resolve_text(std::string json_text) const {
  channel_->deliver(true, std::move(json_text));
}

void InvokeReply::reject(std::string error_text) const {
  channel_->deliver(false, std::move(error_text));
}

bool InvokeReply::answered() const { return channel_->answered.load(); }

}  // namespace vorla::host
