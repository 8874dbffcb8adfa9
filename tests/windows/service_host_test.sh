#!/usr/bin/env bash
# The Windows service host under Wine, end to end: install, the registry it writes, start under
# services.exe, stop, uninstall, the failure texts, the event-log source and its failures, and
# Ctrl-C in a console; every operator line compared byte for byte.
#
#   service_host_test.sh SERVICE_PROBE_EXE SCM_CHECK_EXE
#
# Needs WINEPREFIX naming a prepared prefix with a running persistent wineserver, as
# scripts/test-windows sets up. The operating system's own error texts are not compared: Wine's
# differ from Windows'.
set -uo pipefail

probe_exe=$1
check_exe=$2
if [[ -z "${WINEPREFIX:-}" || ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "WINEPREFIX must name a prepared Wine prefix; run scripts/test-windows" >&2
  exit 1
fi
wine=/usr/lib/wine/wine64
here=$(cd "$(dirname "$0")" && pwd)
drive_c=$WINEPREFIX/drive_c
service_key='HKLM\SYSTEM\CurrentControlSet\Services\monitor-server'
event_source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\monitor-server'

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The service's program in a folder whose name needs quoting (a blank, Chinese letters), and in
# one that does not.
spaced_dir="$drive_c/Program Files/监控 服务"
spaced_windows_path='C:\Program Files\监控 服务\service-probe.exe'
plain_dir="$drive_c/monitor"
plain_windows_path='C:\monitor\service-probe.exe'
mkdir -p "$spaced_dir" "$plain_dir"
cp "$probe_exe" "$spaced_dir/service-probe.exe"
cp "$probe_exe" "$plain_dir/service-probe.exe"
cp "$check_exe" "$plain_dir/scm-check.exe"
work=

# probe DIR ARGS...: runs the program from DIR; its standard output lands in $work/out, its
# status in $status. A stop that never ends counts as a failure, not a hang.
probe() {
  local dir=$1
  shift
  (cd "$dir" && timeout 30 "$wine" ./service-probe.exe "$@" >"$work/out" 2>"$work/err")
  status=$?
}

# scm-check prints through the C runtime, whose text mode ends lines with CR LF.
check() { (cd "$plain_dir" && "$wine" ./scm-check.exe "$@" 2>/dev/null) | tr -d '\r'; }

# expect_output NAME STATUS LINE...: the last probe ended with STATUS and printed exactly LINEs,
# each ended by a single line feed.
expect_output() {
  local name=$1 want_status=$2
  shift 2
  if [[ $status != "$want_status" ]]; then fail "$name: status $status, want $want_status"; fi
  if ! cmp -s <(printf '%s\n' "$@") "$work/out"; then
    fail "$name: output differs"
    echo "  want: $(printf '%s\n' "$@" | od -An -c | tr -s ' ' | head -c 400)"
    echo "  got:  $(od -An -c "$work/out" | tr -s ' ' | head -c 400)"
  fi
}

# expect_output_prefix NAME STATUS PREFIX: one line beginning with PREFIX (the rest is the
# operating system's text).
expect_output_prefix() {
  local name=$1 want_status=$2 prefix=$3
  if [[ $status != "$want_status" ]]; then fail "$name: status $status, want $want_status"; fi
  if [[ $(wc -l <"$work/out") != 1 || "$(cat "$work/out")" != "$prefix"* ]]; then
    fail "$name: want one line beginning with '$prefix', got '$(cat "$work/out")'"
  fi
}

# registry_values KEY: the key's values as "Name<TAB>TYPE<TAB>value" lines, read with reg export
# (UTF-16) and decoded; empty when the key does not exist.
registry_values() {
  rm -f "$work/key.reg"
  "$wine" reg export "$1" 'C:\key.reg' /y >/dev/null 2>&1 || return 0
  mv "$drive_c/key.reg" "$work/key.reg"
  iconv -f UTF-16 -t UTF-8 "$work/key.reg" | python3 "$here/reg_values.py"
}

# expect_values NAME KEY LINE...: KEY holds each of the values LINE... (Wine adds some of its own).
expect_values() {
  local name=$1 key=$2
  shift 2
  local got line
  got=$(registry_values "$key")
  for line in "$@"; do
    if ! grep -qxF -- "$line" <<<"$got"; then
      fail "$name: $key lacks: $line"
      sed 's/^/  has: /' <<<"$got"
    fi
  done
}

expect_key_absent() {
  if "$wine" reg export "$2" 'C:\absent.reg' /y >/dev/null 2>&1; then
    fail "$1: $2 still exists"
  fi
}

# wait_for_marker FILE WORD: waits up to 30 s for the line WORD in the probe's marker FILE.
wait_for_marker() {
  local marker=$1 word=$2
  for _ in $(seq 600); do
    grep -qx "$word" "$marker" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

cleanup() {
  (cd "$plain_dir" && timeout 30 "$wine" ./service-probe.exe stop >/dev/null 2>&1)
  (cd "$plain_dir" && "$wine" ./service-probe.exe uninstall >/dev/null 2>&1)
  check restore-event-log >/dev/null
  if [[ -n $work ]]; then rm -rf "$work"; fi
}
trap cleanup EXIT
# A service left behind by an interrupted run (Wine keeps a service deleted while it ran) is
# started again with Wine's services: stop and remove it first.
cleanup
work=$(mktemp -d /tmp/monitor-wine-test.XXXXXX)
rm -f "$spaced_dir/probe-marker.txt" "$plain_dir/probe-marker.txt"

echo "-- version line"
# Option parsing comes first: the control word after -v is not looked at (install below finds
# no service).
probe "$plain_dir" -v install
expect_output "-v install" 0 "版本号：0.1.0"

echo "-- version line on a console"
# On a terminal Wine gives the program a console; the text must reach it as Unicode (bytes written
# to it would be read in the console's code page and come out garbled).
(cd "$plain_dir" && script -qec "$wine ./service-probe.exe -v" /dev/null) >"$work/console" 2>&1
grep -qF "版本号：0.1.0" "$work/console" ||
  fail "console: the version line is garbled: $(od -An -c "$work/console" | tr -s ' ' | head -c 300)"

echo "-- install"
# Option parsing stops at the control word, and the words after it are ignored.
KELVRA_MONITOR_SERVER_PATH='C:\数据\监控' probe "$spaced_dir" install -v further
expect_output "install" 0 "安装服务成功"
expect_values "install" "$service_key" \
  $'Description\tREG_SZ\t这是一个监控服务端工具。' \
  $'DisplayName\tREG_SZ\t监控服务端' \
  $'Environment\tREG_MULTI_SZ\t[KELVRA_MONITOR_SERVER_PATH=C:\\数据\\监控]' \
  $'ErrorControl\tREG_DWORD\t0' \
  $'ImagePath\tREG_SZ\t"'"$spaced_windows_path"'"' \
  $'ObjectName\tREG_SZ\tLocalSystem' \
  $'Start\tREG_DWORD\t2' \
  $'Type\tREG_DWORD\t16'
expect_values "install" "$event_source_key" \
  $'CustomSource\tREG_DWORD\t1' \
  $'EventMessageFile\tREG_EXPAND_SZ\t%SystemRoot%\\System32\\EventCreate.exe' \
  $'TypesSupported\tREG_DWORD\t7'

echo "-- install twice"
# The environment value is written before the existing service is noticed: here, unset.
unset KELVRA_MONITOR_SERVER_PATH
probe "$spaced_dir" install
expect_output "install twice" 0 "安装服务失败:  service monitor-server already exists"
expect_values "install twice: Environment rewritten, empty" "$service_key" \
  $'Environment\tREG_MULTI_SZ\t[KELVRA_MONITOR_SERVER_PATH=]'

echo "-- start"
marker="$spaced_dir/probe-marker.txt"
probe "$plain_dir" start
expect_output "start" 0 "运行服务成功"
if ! wait_for_marker "$marker" started; then
  fail "start: services.exe did not start the program"
else
  grep -qix "parent=services.exe" "$marker" || fail "start: parent is not services.exe: $(cat "$marker")"
  grep -qx "service-manager=yes" "$marker" || fail "start: not run under the service manager"
fi
# Running is reported once Start has returned; give the report a moment to arrive.
for _ in $(seq 300); do
  [[ $(check query monitor-server) == state=RUNNING* ]] && break
  sleep 0.05
done
got=$(check query monitor-server)
[[ "$got" == "state=RUNNING accepts=stop,shutdown,preshutdown exit=0 specific=0" ]] ||
  fail "start: service status '$got'"
got=$(check interrogate monitor-server)
[[ "$got" == "state=RUNNING accepts=stop,shutdown,preshutdown exit=0 specific=0" ]] ||
  fail "start: interrogation answered '$got'"

echo "-- stop"
probe "$plain_dir" stop
expect_output "stop" 0 "停止服务成功"
grep -qx stopped "$marker" || fail "stop: the program's Stop did not run"
got=$(check query monitor-server)
# Stopped with the exit status 1 of Stop as a service-specific code (1066).
[[ "$got" == "state=STOPPED accepts= exit=1066 specific=1" ]] || fail "stop: service status '$got'"

echo "-- uninstall"
probe "$plain_dir" uninstall
expect_output "uninstall" 0 "卸载服务成功"
expect_key_absent "uninstall" "$service_key"
expect_key_absent "uninstall" "$event_source_key"

echo "-- uninstall twice"
probe "$plain_dir" uninstall
expect_output "uninstall twice" 0 "卸载服务失败:  service monitor-server is not installed"

echo "-- install from a path without blanks, the base directory variable empty"
KELVRA_MONITOR_SERVER_PATH= probe "$plain_dir" install
expect_output "install unquoted" 0 "安装服务成功"
expect_values "install unquoted" "$service_key" $'ImagePath\tREG_SZ\t'"$plain_windows_path" \
  $'Environment\tREG_MULTI_SZ\t[KELVRA_MONITOR_SERVER_PATH=]'

echo "-- the event-log source cannot be removed"
"$wine" reg delete "$event_source_key" /f >/dev/null 2>&1
probe "$plain_dir" uninstall
expect_output_prefix "uninstall without source" 0 "卸载服务失败:  RemoveEventLogSource() failed: "
expect_key_absent "uninstall without source" "$service_key"

echo "-- the event-log source cannot be registered"
check volatile-event-log >/dev/null || fail "cannot make the event log's key volatile"
probe "$plain_dir" install
expect_output_prefix "install without source" 0 "安装服务失败:  SetupEventLogSource() failed: "
probe "$plain_dir" uninstall
expect_output "install without source: service deleted again" 0 \
  "卸载服务失败:  service monitor-server is not installed"
check restore-event-log >/dev/null || fail "cannot restore the event log's key"

echo "-- Ctrl-C in a console"
marker="$plain_dir/probe-marker.txt"
rm -f "$marker"
(cd "$plain_dir" && exec "$wine" ./service-probe.exe >"$work/out" 2>"$work/err") &
pid=$!
if ! wait_for_marker "$marker" started; then
  fail "console: the program did not start"
  kill -KILL "$pid" 2>/dev/null
fi
grep -qx "service-manager=no" "$marker" || fail "console: taken for a service"
kill -INT "$pid"
wait "$pid"
status=$?
expect_output "Ctrl-C" 1 "Service started" "Service stopped"

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all Windows service host checks passed"
