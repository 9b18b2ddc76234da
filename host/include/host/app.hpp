// AppHandle: what the framework gives the program's code once the application is built: managed
// state, the application data folder, the opener and window lookup. The GTK backend implements it
// for the real window; the command harness implements it without any window.
//
// Thread rules: manage/state and open_url are thread-safe; window() and everything on a Window
// run on the GTK main thread only (the harness has no windows and answers nullptr).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "base/result.hpp"

namespace vorla::host {

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

enum class Theme { Light, Dark };

// The run events the framework reports to the run-event callback. Exit is sent once, when the
// event loop is about to end; the others are informational.
enum class RunEvent { Ready, ExitRequested, WindowEvent, Exit };

// One window of the application. GTK main thread only; owned by the framework, valid until the
// event loop ends.
class Window {
 public:
  virtual ~Window() = default;
  [[nodiscard]] virtual std::string label() const = 0;
  [[nodiscard]] virtual Status<std::string> set_background_color(Rgba color) = 0;
  [[nodiscard]] virtual Status<std::string> set_webview_background_color(Rgba color) = 0;
  [[nodiscard]] virtual Status<std::string> set_theme(Theme theme) = 0;
};

// "$HOME/Library/Application Support/<identifier>", the user's data folder as on macOS; an error
// text when there is no home folder.
[[nodiscard]] Result<std::filesystem::path, std::string> app_data_dir_for(
    std::string_view identifier);

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Registers the one value of type T; a second registration of the same type is refused (false).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::scoped_lock lock(states_mu_);
    return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered value of type T, or null before registration.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    std::scoped_lock lock(states_mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The application data folder of the context's identifier.
  [[nodiscard]] virtual Result<std::filesystem::path, std::string> app_data_dir() const = 0;

  // The opener plugin's open operation: the URL must be inside the opener scope; it is handed to
  // the system's default handler. Thread-safe (the GTK backend runs the launch on the main thread).
  [[nodiscard]] virtual Status<std::string> open_url(std::string_view url) = 0;

  // The window with this label, or nullptr. GTK main thread only.
  [[nodiscard]] virtual Window* window(std::string_view label) = 0;

 private:
  mutable std::mutex states_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// The setup hook: runs once on the main thread after the windows exist; an error ends the program
// with its text.
using SetupHook = std::function<Status<std::string>(AppHandle& app)>;

}  // namespace vorla::host
