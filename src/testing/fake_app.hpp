// Test doubles of the framework side: an AppHandle over a chosen data folder with one optional
// window whose calls are recorded, AppHooks that count their calls, and TempDir. Not
// thread-safe beyond what AppHandle itself promises; tests drive them from one thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/app/hooks.hpp"
#include "desktop/kernel/kernel_state.hpp"
#include "host/app.hpp"
#include "testsupport/temp_dir.hpp"

namespace vorla::desktop::testing {

class FakeWindow final : public host::Window {
 public:
  std::string label() const override { return "main"; }
  Status<std::string> set_background_color(host::Rgba c) override {
    calls.push_back("window-bg " + rgba(c));
    if (fail_background) return fail(std::string("refused"));
    return {};
  }
  Status<std::string> set_webview_background_color(host::Rgba c) override {
    calls.push_back("webview-bg " + rgba(c));
    return {};
  }
  Status<std::string> set_theme(host::Theme t) override {
    calls.push_back(t == host::Theme::Dark ? "theme dark" : "theme light");
    return {};
  }
  static std::string rgba(host::Rgba c) {
    return std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue) +
           "," + std::to_string(c.alpha);
  }
  bool fail_background = false;
  std::vector<std::string> calls;
};

class FakeApp final : public host::AppHandle {
 public:
  explicit FakeApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Result<std::filesystem::path, std::string> app_data_dir() const override {
    if (dir_.empty()) return fail(std::string("no home folder"));
    return dir_;
  }
  Status<std::string> open_url(std::string_view url) override {
    opened.emplace_back(url);
    return {};
  }
  host::Window* window(std::string_view label) override {
    return has_window && label == "main" ? &main_window : nullptr;
  }
  bool has_window = false;
  FakeWindow main_window;
  std::vector<std::string> opened;

 private:
  std::filesystem::path dir_;
};

// Counting stand-ins for the proxy connection's calls. Global counters, because AppHooks holds
// plain function pointers; reset() at the start of each test.
struct HookCounts {
  std::atomic<int> restore{0}, stop_helper{0}, prefetch{0}, cleanup{0};
  std::vector<std::string> order;  // main thread only
};
inline HookCounts& hook_counts() {
  static HookCounts counts;
  return counts;
}
inline void reset_hook_counts() {
  auto& c = hook_counts();
  c.restore = c.stop_helper = c.prefetch = c.cleanup = 0;
  c.order.clear();
}
inline AppHooks counting_hooks() {
  AppHooks h;
  h.restore_system_proxy = [](const std::filesystem::path&) -> Status<std::string> {
    ++hook_counts().restore;
    hook_counts().order.push_back("restore_system_proxy");
    return {};
  };
  h.stop_helper_kernel = [](const std::filesystem::path&) {
    ++hook_counts().stop_helper;
    hook_counts().order.push_back("stop_helper_kernel");
  };
  h.start_prefetch = [](AppState&) {
    ++hook_counts().prefetch;
    hook_counts().order.push_back("start_prefetch");
  };
  h.disconnect_cleanup = [](Guarded<KernelState>&, const std::filesystem::path&) {
    ++hook_counts().cleanup;
    hook_counts().order.push_back("disconnect_cleanup");
    return kernel_off_status();
  };
  return h;
}

// The desktop tests' name for the shared test folder.
using TempDir = vorla::testsupport::TempDir;

}  // namespace vorla::desktop::testing
