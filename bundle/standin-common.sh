# Shared by the stand-in scripts tun-install.sh and tun-uninstall.sh (sourced, never run): the
# bundle's folders, the helper folders of standin-layout.conf, and stopping a running helper.
# Sets: here contents gui helper_src root socket plist tools pidfile log helper_dir helper_bin.

fail() {
  printf '%s\n' "$1" >&2
  exit 1
}

here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd -P) || fail "找不到安装脚本所在的文件夹。"
contents=$(dirname -- "$(dirname -- "$here")")
gui="$contents/MacOS/vorlane-client"
helper_src="$here/vorlane-tun-helper-test"
conf="$here/standin-layout.conf"

root= socket= plist= tools= pidfile= log=
[ -f "$conf" ] || fail "安装包里没有 standin-layout.conf。"
# Read as data, never sourced: values are paths and may hold spaces.
while IFS= read -r line || [ -n "$line" ]; do
  case $line in
    '' | '#'*) continue ;;
    *=*) key=${line%%=*} value=${line#*=} ;;
    *) fail "standin-layout.conf：无法读取的一行。" ;;
  esac
  case $key in
    root) root=$value ;;
    socket) socket=$value ;;
    plist) plist=$value ;;
    tools) tools=$value ;;
    pidfile) pidfile=$value ;;
    log) log=$value ;;
    *) fail "standin-layout.conf：未知的键 $key。" ;;
  esac
done <"$conf"
for value in "$root" "$socket" "$plist" "$tools" "$pidfile" "$log"; do
  case $value in
    /*) ;;
    *) fail "standin-layout.conf：每个键都要一个绝对路径。" ;;
  esac
done

helper_dir="$root/tunhelper"
helper_bin="$helper_dir/vorlane-tun-helper"


# Runs the installed helper with the layout's folders and the given arguments.
run_helper() {
  "$helper_bin" --root "$root" --socket "$socket" --plist "$plist" --tools "$tools" "$@"
}

# A pid is our helper only while it runs the installed helper program: a pid file can outlive
# its process and the number be reused. A finished process (a zombie included) has no exe link.
is_our_helper() {
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
  [ "$exe" = "$helper_bin" ] || [ "$exe" = "$helper_bin (deleted)" ]
}

# Stops the helper that the pid file names (SIGTERM, up to 5 s, then SIGKILL), as launchd does
# when a job is unloaded; the helper stops its kernel on SIGTERM.
stop_running_helper() {
  [ -f "$pidfile" ] || return 0
  pid=$(cat -- "$pidfile" 2>/dev/null) || pid=
  rm -f -- "$pidfile"
  case $pid in
    '' | *[!0-9]*) return 0 ;;
  esac
  is_our_helper "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null
  i=0
  while is_our_helper "$pid" && [ "$i" -lt 50 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  if is_our_helper "$pid"; then kill -KILL "$pid" 2>/dev/null; fi
  return 0
}
