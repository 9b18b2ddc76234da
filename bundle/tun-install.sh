#!/bin/sh
# Stand-in for the application bundle's "tun-install.sh" on builds without macOS; the packaged
# application brings the real script. It does what the desktop program relies on:
#   tun-install.sh --check-gui   (as the user) status 0 when the install can go ahead, otherwise a
#                                reason on standard error and status 1;
#   tun-install.sh               (as root) copies the helper from this bundle into the helper
#                                folder, runs it with --install --gui and this bundle's desktop
#                                executable, and starts it as launchd would, so that it answers
#                                "Hello" when this script returns.
# The helper folders come from standin-layout.conf beside this script: on this machine the helper
# runs through its test entry point, on folders of the build or of a test, never the system's.
set -u
. "$(dirname -- "$0")/standin-common.sh"

if [ "$#" -eq 1 ] && [ "$1" = "--check-gui" ]; then
  [ -f "$contents/Info.plist" ] || fail "安装包里没有 Info.plist。"
  [ -x "$gui" ] || fail "安装包里没有桌面程序 vorlane-client。"
  [ -x "$helper_src" ] || fail "安装包里没有 TUN 权限服务程序。"
  exit 0
fi
[ "$#" -eq 0 ] || fail "用法：tun-install.sh [--check-gui]"
[ "$(id -u)" = 0 ] || fail "安装 TUN 权限服务需要管理员权限。"

# An installed helper (an older build, or one recorded for another program) goes first.
stop_running_helper
mkdir -p -- "$helper_dir" "$(dirname -- "$socket")" "$(dirname -- "$pidfile")" \
  "$(dirname -- "$log")" || fail "无法创建 TUN 权限服务的文件夹。"
# Copied beside and renamed over: a program that still runs is never rewritten in place.
cp -- "$helper_src" "$helper_bin.new" && chmod 0755 "$helper_bin.new" &&
  mv -f -- "$helper_bin.new" "$helper_bin" || fail "无法复制 TUN 权限服务程序。"
if ! out=$(run_helper --install --gui "$gui" 2>&1); then
  fail "TUN 权限服务安装失败：$out"
fi

# launchd's part: the daemon, detached from this script's output (osascript waits for its end).
# Started as a plain command, not through run_helper: a backgrounded function is a subshell that
# keeps this script's standard output open until the daemon ends.
rm -f -- "$socket"
"$helper_bin" --root "$root" --socket "$socket" --plist "$plist" --tools "$tools" \
  </dev/null >>"$log" 2>&1 &
pid=$!
printf '%s\n' "$pid" >"$pidfile"
i=0
while [ "$i" -lt 50 ]; do
  [ -S "$socket" ] && exit 0
  # Still running (its exe link may name this shell until the fork has exec'd; an ended process,
  # even one not yet collected, has none).
  readlink "/proc/$pid/exe" >/dev/null 2>&1 ||
    fail "TUN 权限服务没有启动：$(tail -n 1 -- "$log" 2>/dev/null)"
  sleep 0.1
  i=$((i + 1))
done
fail "TUN 权限服务没有按时启动。"
