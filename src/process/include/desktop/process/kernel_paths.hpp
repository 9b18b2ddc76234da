// The kernel folder: the data folder joined with "kernel", and the names of everything in it.
// One place for these names, so the kernel module, the occupancy check and the helper client
// agree on them. Plain values and pure functions; any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace vorla::desktop {

inline constexpr std::string_view kKernelDirName = "kernel";

// Files directly in the kernel folder.
inline constexpr std::string_view kKernelConfigFileName = "config.yaml";
inline constexpr std::string_view kKernelLogFileName = "mihomo.log";
inline constexpr std::string_view kKernelPidFileName = "mihomo.pid";
inline constexpr std::string_view kTunStopFileName = "tun.stop";
inline constexpr std::string_view kElevateLogFileName = "elevate.log";
inline constexpr std::string_view kProxyBackupFileName = "proxy-backup.json";
inline constexpr std::string_view kGeoIpFileName = "geoip.metadb";
inline constexpr std::string_view kGeoSiteFileName = "geosite.dat";

// Sub-folders: verified release archives, one file per asset name; the executable kernel.
inline constexpr std::string_view kKernelCacheDirName = "cache";
inline constexpr std::string_view kKernelBinDirName = "bin";
// The installed kernel's file name in "bin" (the asset is always the macOS one).
inline constexpr std::string_view kKernelBinaryName = "mihomo";

// The helper's own copy of the kernel: the one a kernel in TUN mode runs from. Fixed, like the
// helper's other system paths.
inline constexpr std::string_view kHelperKernelPath =
    "/Library/Application Support/net.vorlane.client/tunhelper/mihomo";
// The log the helper-run kernel writes (the helper appends to it across starts; the desktop user
// may read it).
inline constexpr std::string_view kHelperKernelLogPath =
    "/Library/Application Support/net.vorlane.client/tun-work/mihomo.log";

// Every path of the kernel folder of one data folder.
struct KernelPaths {
  std::filesystem::path dir;           // <data>/kernel
  std::filesystem::path config;        // config.yaml
  std::filesystem::path log;           // mihomo.log
  std::filesystem::path pid_file;      // mihomo.pid
  std::filesystem::path tun_stop;      // tun.stop
  std::filesystem::path elevate_log;   // elevate.log
  std::filesystem::path proxy_backup;  // proxy-backup.json
  std::filesystem::path geoip;         // geoip.metadb
  std::filesystem::path geosite;       // geosite.dat
  std::filesystem::path cache_dir;     // cache
  std::filesystem::path bin_dir;       // bin
  std::filesystem::path binary;        // bin/mihomo, the installed kernel
};

[[nodiscard]] std::filesystem::path kernel_dir(const std::filesystem::path& data_dir);
[[nodiscard]] KernelPaths kernel_paths(const std::filesystem::path& data_dir);

}  // namespace vorla::desktop
