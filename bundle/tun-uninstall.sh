#!/bin/sh
# Stand-in for the application bundle's "tun-uninstall.sh" on builds without macOS; the packaged
# application brings the real script. Run as root, it removes the helper as the helper's own
# "Uninstall" would: stops it (and a kernel it still runs, with its routes), deletes its socket,
# job file, state, kernel, work and helper folders, and unloads its launchd job. Nothing to remove
# is a success. The folders come from standin-layout.conf beside this script.
set -u
. "$(dirname -- "$0")/standin-common.sh"

[ "$#" -eq 0 ] || fail "用法：tun-uninstall.sh"
[ "$(id -u)" = 0 ] || fail "移除 TUN 权限服务需要管理员权限。"

stop_running_helper
# A kernel left by a helper that was already gone.
if [ -x "$helper_bin" ]; then run_helper --cleanup-recorded >/dev/null 2>&1; fi
rm -f -- "$socket" "$plist" "$root/tunhelper-state.json" || fail "无法删除 TUN 权限服务的文件。"
rm -rf -- "$helper_dir" "$root/tun-work" || fail "无法删除 TUN 权限服务的文件夹。"
"$tools/launchctl" bootout system/net.vorlane.client.tunhelper >/dev/null 2>&1
exit 0
