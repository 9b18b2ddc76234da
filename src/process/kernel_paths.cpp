/*
 * Joins the data folder with the fixed names from the header, by pure path arithmetic: nothing is
 * created or checked on disk, and a relative data folder gives relative paths.
 */
#include "desktop/process/kernel_paths.hpp"

#include <string>

namespace vorla::desktop {

namespace fs = std::filesystem;

fs::path kernel_dir(const fs::path& data_dir) { return data_dir / std::string(kKernelDirName); }

KernelPaths kernel_paths(const fs::path& data_dir) {
  KernelPaths p;
  p.dir = kernel_dir(data_dir);
  // Reads p.dir at each call, so dir has to be set first; likewise bin_dir before binary.
  const auto in = [&p](std::string_view name) { return p.dir / std::string(name); };
  p.config = in(kKernelConfigFileName);
  p.log = in(kKernelLogFileName);
  p.pid_file = in(kKernelPidFileName);
  p.tun_stop = in(kTunStopFileName);
  p.elevate_log = in(kElevateLogFileName);
  p.proxy_backup = in(kProxyBackupFileName);
  p.geoip = in(kGeoIpFileName);
  p.geosite = in(kGeoSiteFileName);
  p.cache_dir = in(kKernelCacheDirName);
  p.bin_dir = in(kKernelBinDirName);
  p.binary = p.bin_dir / std::string(kKernelBinaryName);
  return p;
}

}  // namespace vorla::desktop
