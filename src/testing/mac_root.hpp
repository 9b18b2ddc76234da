// MacRoot: a simulated Mac under one test root, for the tests that run the real helper as root
// and the desktop side as the console user (uid/gid 65534): a copy of the built bundle with a
// desktop program of the test's choice, the bundle's stand-in layout pointing the helper's
// folders into the root, a private tools folder whose osascript is a root-owned set-user-ID copy,
// and the console user's home and data folder. Test code only.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "standin/macos_state.hpp"
#include "testsupport/standin_tools.hpp"
#include "testsupport/temp_dir.hpp"

namespace vorla::desktop::testing {

struct MacRoot {
  static constexpr uid_t kUser = 65534;
  static constexpr gid_t kGroup = 65534;

  explicit MacRoot(const std::filesystem::path& at)
      : root(at),
        app(at / "Applications/Vorlanix.app"),
        exe(app / "Contents/MacOS/vorlane-client"),
        tools(at / "tools"),
        sys(at / "sys/Library/Application Support/net.vorlane.client"),
        plist(at / "sys/Library/LaunchDaemons/net.vorlane.client.tunhelper.plist"),
        socket(at / "run/tun.sock"),
        pidfile(at / "run/tunhelper.pid"),
        helper_log(at / "run/tunhelper.log"),
        home(at / "user"),
        data(home / "Library/Application Support/net.vorlane.client") {}

  // Lays the root out from the bundle `built` with `desktop` as its executable. Empty when done,
  // else what failed.
  [[nodiscard]] std::string lay_out(const std::filesystem::path& built,
                                    const std::filesystem::path& desktop) const {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(app / "Contents/MacOS", ec);
    if (!ec) fs::copy(built / "Contents/Info.plist", app / "Contents/Info.plist", ec);
    if (!ec) {
      fs::copy(built / "Contents/Resources", app / "Contents/Resources",
               fs::copy_options::recursive, ec);
    }
    if (!ec) fs::copy_file(desktop, exe, ec);
    if (ec) return "the bundle could not be copied: " + ec.message();
    ::chmod(exe.c_str(), 0755);
    testsupport::write_file(app / "Contents/Resources/macos/standin-layout.conf",
                            "root=" + sys.string() + "\nsocket=" + socket.string() +
                                "\nplist=" + plist.string() + "\ntools=" + tools.string() +
                                "\npidfile=" + pidfile.string() + "\nlog=" + helper_log.string() +
                                "\n");
    if (auto made = testsupport::StandinTools::make(tools); !made) return made.error();
    // A copy, not the folder's hard link: the set-user-ID bit must not land on the build's tool.
    const fs::path osascript = tools / "osascript";
    fs::remove(osascript, ec);
    fs::copy_file(testsupport::standin_program(), osascript, ec);
    if (ec || ::chown(osascript.c_str(), 0, kGroup) != 0 || ::chmod(osascript.c_str(), 04750) != 0) {
      return "the set-user-ID osascript could not be made";
    }
    if (!macos_standin::StateFile(tools).set_console_user({kUser, kGroup}).ok()) {
      return "the console user could not be recorded";
    }
    fs::create_directories(data, ec);
    fs::create_directories(root / "run", ec);
    own_home();
    open_folders();
    return "";
  }

  // Whether the tools folder's file system honours the set-user-ID bit (a nosuid mount does not).
  [[nodiscard]] bool allows_setuid() const {
    struct statvfs vfs {};
    return ::statvfs(tools.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOSUID) == 0;
  }

  // Everything in the home belongs to the console user; again after a test adds files there.
  void own_home() const {
    std::error_code ec;
    (void)!::lchown(home.c_str(), kUser, kGroup);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home, ec)) {
      (void)!::lchown(entry.path().c_str(), kUser, kGroup);
    }
  }
  // Every folder of the root lets others pass (the console user walks to its home and bundle).
  void open_folders() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
      if (entry.is_directory() && !entry.is_symlink()) ::chmod(entry.path().c_str(), 0755);
    }
  }

  std::filesystem::path root, app, exe, tools, sys, plist, socket, pidfile, helper_log, home, data;
};

}  // namespace vorla::desktop::testing
