#!/usr/bin/env bash
# The real Windows server under Wine, against PostgreSQL on Linux, over mutual TLS, with the
# Linux build's programs on the other side:
#   1. in a console it serves the Linux monitor-load: reports of all six kinds acknowledged and
#      every row stored; clients without a certificate or with one of another CA are refused;
#      Ctrl-C stops it in order; its log lines are the Linux server's for the same run;
#   2. with a spool, killed mid-load and started again, rounds over (the killed process's database
#      sessions ended, as Windows ends them): every acknowledged report stored exactly once; a
#      second server on the same folder is refused by its lock;
#   3. its log file rotates at its size into a gzip-compressed backup;
#   4. as a service of Wine's service manager: install, start, serving while it runs, stop with
#      every answered report written before it ends, uninstall;
#   5. monitor-load.exe against the Linux server: all six kinds acknowledged and stored.
#   server_test.sh BUILD_WINDOWS
# Needs WINEPREFIX naming a prepared prefix with a persistent wineserver, and the test run's
# PostgreSQL (MONITOR_TEST_PG_URI, MONITOR_TEST_PG_PORT), as scripts/test-windows sets them; it
# makes a database of its own there and drops it at the end. Loopback only, small loads (Wine
# serves about 2,000 calls a second), every wait bounded. Ends with "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
windows_build=$(readlink -f "$1")
source scripts/lib/pg.sh
source tests/support/e2e.sh

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
kinds=system,alarm,basis,memory,disk,network
tables=(monitor_sys_info monitor_alarm monitor_alarm_log monitor_basis monitor_memory
  monitor_disk monitor_network)
database=monitor_wine_$$
uri="host=127.0.0.1 port=$MONITOR_TEST_PG_PORT user=postgres dbname=$database sslmode=disable"
export PGOPTIONS='-c client_min_messages=warning'
sql() { psql -qtA "$uri" -c "$1"; }

work=$(mktemp -d /tmp/monitor-wine-server.XXXXXX)
service_installed=false
end() {
  local pid_file
  for pid_file in "$work"/*/pid; do
    [[ -f $pid_file ]] || continue
    kill -KILL "$(cat "$pid_file")" 2>/dev/null || true
    wait "$(cat "$pid_file")" 2>/dev/null || true
  done
  if $service_installed; then
    (cd "$work/program" && timeout 60 "$wine" ./monitor-server.exe stop >/dev/null 2>&1 || true)
    (cd "$work/program" && "$wine" ./monitor-server.exe uninstall >/dev/null 2>&1 || true)
    base_directory_for_services ""
  fi
  psql -q "$MONITOR_TEST_PG_URI" -c "DROP DATABASE IF EXISTS $database" 2>/dev/null || true
  [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap end EXIT
psql -q "$MONITOR_TEST_PG_URI" -c "CREATE DATABASE $database"
psql -q "$uri" -f db/schema.sql
e2e_certs "$work/tls"
scripts/make-dev-certs "$work/other" >/dev/null  # another CA, its client certificate valid there
mapfile -t client_flags < <(e2e_client_flags)

# The programs, with libpq.dll beside them, in a folder of their own.
mkdir -p "$work/program"
cp "$windows_build"/monitor-server.exe "$windows_build"/monitor-load.exe \
  "$windows_build"/libpq.dll "$work/program/"

# windows_path PATH: the Linux path as Wine's Windows programs name it (drive Z: is /).
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# configure BASE PORT [YAML...]: BASE/config.yaml, TLS from $work/tls, YAML lines added under
# monitor.server; paths as Windows names them when BASE ends in .win (a Windows server's).
configure() {
  local base=$1 port=$2 tls=$work/tls line
  shift 2
  mkdir -p "$base"
  name() { if [[ $base == *.win ]]; then windows_path "$1"; else printf '%s' "$1"; fi; }
  {
    printf 'monitor:\n  server:\n    port: "%s"\n' "$port"
    printf '    db:\n      uri: %s\n      max-open-conns: 4\n      max-idle-conns: 4\n' "$uri"
    printf '    tls:\n      cert-file: %s\n      key-file: %s\n      client-ca-file: %s\n' \
      "$(name "$tls/server.crt")" "$(name "$tls/server.key")" "$(name "$tls/ca.crt")"
    for line in "$@"; do printf '    %s\n' "$line"; done
  } >"$base/config.yaml"
}

# start_windows BASE: the Windows server in a console in BASE (a pid file and its output in
# BASE); waits for "Serving" (at most 60 s). start_linux BASE: the same for the Linux server.
start_windows() {
  local base=$1
  (cd "$base" && KELVRA_MONITOR_SERVER_PATH=$(windows_path "$base") \
    exec "$wine" "$work/program/monitor-server.exe") >"$base/out" 2>&1 </dev/null &
  echo $! >"$base/pid"
  e2e_wait_serving "$base" 60
}
start_linux() {
  local base=$1
  (cd "$base" && KELVRA_MONITOR_SERVER_PATH=$base exec "$root/build/monitor-server") \
    >"$base/out" 2>&1 </dev/null &
  echo $! >"$base/pid"
  e2e_wait_serving "$base" 60
}
# stop BASE SIGNAL: the server in BASE stopped with SIGNAL (SIGINT reaches a Windows program as
# Ctrl-C); its exit status goes to $stopped, or "hung" after 60 s (and it is killed).
stop() {
  local base=$1 signal=$2 pid i
  pid=$(cat "$base/pid")
  rm -f "$base/pid"
  kill "-$signal" "$pid" 2>/dev/null || true
  for ((i = 0; i < 600; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      stopped=0
      wait "$pid" 2>/dev/null || stopped=$?
      return 0
    fi
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  stopped=hung
}

# load PORT ARGS...: the Linux monitor-load's load against 127.0.0.1:PORT; prints its summary.
load() {
  local port=$1
  shift
  build/monitor-load load "${client_flags[@]}" --target="127.0.0.1:$port" --quiet --channels=2 \
    --in-flight=8 "$@" | grep '^summary:' || true
}

# every_table_has_rows SYS_NO_PREFIX: each of the seven tables holds a row of the load.
every_table_has_rows() {
  local table
  for table in "${tables[@]}"; do
    [[ $(sql "SELECT count(*) > 0 FROM $table WHERE sys_no LIKE '$1%'") == t ]] || return 1
  done
}

# log_shape FILE: the server's log lines without what differs from run to run or between the
# systems (times, ports, folders, figures).
log_shape() {
  tr -d '\r' <"$1" | cut -f2- | sed -E "s|$work/[a-z]*(\\.win)?|BASE|g; s|Z:\\\\[^ ]*|BASE|g;
    s/[0-9]+/N/g"
}

echo "-- [$SECONDS s] 1. the Windows server in a console"
win_port=$(pg_free_port)
configure "$work/console.win" "$win_port"
start_windows "$work/console.win"
summary=$(load "$win_port" --kind="$kinds" --count=600 --db="$uri" --db-wait=30s)
e2e_check "600 reports of all six kinds acknowledged, every row stored ($summary)" \
  grep -q ' failed=0 .* missing_rows=0 ' <<<"$summary"
e2e_check "rows in all seven tables" every_table_has_rows load-
# The calls of an agent without a certificate, and of one whose certificate another CA issued,
# never reach the service; the same call with the right certificate does.
call() { # CA CERT KEY: an empty AddBasisCurrentMonitor call; prints the outcome
  /usr/bin/python3 tests/python_client.py "127.0.0.1:$win_port" "$1" "$2" "$3" \
    /service.MonitorService/AddBasisCurrentMonitor "" 2>&1 | head -n 1
}
no_certificate() {
  /usr/bin/python3 - "127.0.0.1:$win_port" "$work/tls/ca.crt" <<'EOF'
import sys, grpc
credentials = grpc.ssl_channel_credentials(open(sys.argv[2], "rb").read())
with grpc.secure_channel(sys.argv[1], credentials) as channel:
    try:
        channel.unary_unary("/service.MonitorService/AddBasisCurrentMonitor")(b"", timeout=30)
        print("answered")
    except grpc.RpcError as error:
        print(error.code().name)
EOF
}
# An empty request is a report with nothing in it, answered (in hex) as any other.
answer=$(call "$work/tls/ca.crt" "$work/tls/client.crt" "$work/tls/client.key")
e2e_check "the agent's certificate: answered ($answer)" eval '[[ $answer =~ ^[0-9a-f]+$ ]]'
e2e_expect "no client certificate: refused" UNAVAILABLE "$(no_certificate)"
e2e_expect "a client certificate of another CA: refused" UNAVAILABLE \
  "$(call "$work/tls/ca.crt" "$work/other/client.crt" "$work/other/client.key" | cut -d' ' -f1)"
stop "$work/console.win" INT
windows_stopped=$stopped
e2e_check "Ctrl-C: the server said it stopped" grep -q 'Service stopped' "$work/console.win/out"

# The same run with the Linux server: the same log lines, in the same order.
linux_port=$(pg_free_port)
configure "$work/console" "$linux_port"
start_linux "$work/console"
load "$linux_port" --kind="$kinds" --count=600 --db="$uri" --db-wait=30s >/dev/null
call "$work/tls/ca.crt" "$work/tls/client.crt" "$work/tls/client.key" >/dev/null
stop "$work/console" INT
# The program's stop ends the process with status 1, on both systems.
e2e_expect "Ctrl-C: and ended as the Linux server does on SIGINT" "$stopped" "$windows_stopped"
if cmp -s <(log_shape "$work/console/logs/app.log") <(log_shape "$work/console.win/logs/app.log"); then
  e2e_check "the log lines are those of the Linux server" true
else
  e2e_check "the log lines are those of the Linux server (diff: Linux <, Windows >)" false
  diff <(log_shape "$work/console/logs/app.log") <(log_shape "$work/console.win/logs/app.log") |
    head -n 20 || true
fi

echo "-- [$SECONDS s] 2. a spool, the Windows process killed mid-load"
base=$work/spool.win
port=$(pg_free_port)
spool=(spool: '  dir: spool')
configure "$base" "$port" "${spool[@]}"
# Windows closes a killed process's sockets with it, and PostgreSQL then ends its sessions,
# rolling back what they had under way. Under Wine the wineserver may keep such a socket open
# after the process is gone (seen: a session of a killed server still "active" in the middle of
# its transaction, waiting for the rest of it, its client port held by wineserver64 alone, for
# minutes), and its locks hold back the restarted server's write of the same spool range (which
# waits for it, as it must) and a TRUNCATE. So each round's server names its sessions
# (PGAPPNAME, set for that process alone), and once it is dead the sessions of that name get 5 s
# to end by themselves, after reading what reached them, and those left are ended as a closed
# connection ends them. What is counted is unchanged: every acknowledged report stored exactly
# once.
# end_sessions NAME: the sessions of the dead server named NAME ended; counts them in $left_open.
left_open=0
end_sessions() {
  local name=$1 i count
  for ((i = 0; i < 50; i++)); do
    count=$(sql "SELECT count(*) FROM pg_stat_activity WHERE application_name = '$name'")
    ((count == 0)) && return 0
    sleep 0.1
  done
  left_open=$((left_open + count))
  sql "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '$name'" \
    >/dev/null
  for ((i = 0; i < 100; i++)); do
    count=$(sql "SELECT count(*) FROM pg_stat_activity WHERE application_name = '$name'")
    ((count == 0)) && return 0
    sleep 0.1
  done
  return 0  # what is left is counted below
}
sql "TRUNCATE monitor_basis"
named=0
for ((n = 1; n <= 4; n++)); do
  PGAPPNAME=monitor-wine-round-$$-$n start_windows "$base"
  build/monitor-load load "${client_flags[@]}" --target="127.0.0.1:$port" --kind=basis --quiet \
    --channels=2 --in-flight=8 --duration=1h --record="$base/calls.$n" >/dev/null 2>&1 &
  load_pid=$!
  sleep "$(awk -v r="$RANDOM" 'BEGIN { printf "%.2f", 1 + r / 32767 }')"
  named=$((named + $(sql "SELECT count(*) FROM pg_stat_activity
    WHERE application_name = 'monitor-wine-round-$$-$n'")))
  kill -KILL "$(cat "$base/pid")"
  wait "$(cat "$base/pid")" 2>/dev/null || true
  rm -f "$base/pid"
  kill -KILL "$load_pid" 2>/dev/null || true
  wait "$load_pid" 2>/dev/null || true
  end_sessions "monitor-wine-round-$$-$n"
done
echo "$left_open sessions of the killed servers left open under Wine were ended"
e2e_check "the killed servers' sessions were found by their name ($named)" test "$named" -gt 0
e2e_expect "no session of a killed server is left" 0 "$(sql "SELECT count(*) FROM pg_stat_activity
  WHERE application_name LIKE 'monitor-wine-round-$$-%'")"
start_windows "$base"
mkdir -p "$work/second.win"
(cd "$base" && KELVRA_MONITOR_SERVER_PATH=$(windows_path "$base") timeout 60 "$wine" \
  "$work/program/monitor-server.exe") >"$work/second.win/out" 2>&1 </dev/null && second=0 ||
  second=$?
e2e_check "a second server on the same spool folder is refused (status $second)" \
  test "$second" != 0 -a "$second" != 124
e2e_check "  by the folder's lock" grep -q 'spool folder .* is in use by process' "$work/second.win/out"
e2e_acked "$uri" "$base"
e2e_wait_stored "$uri"
stop "$base" INT
echo "$(wc -l <"$base/acked") calls acknowledged in $((n - 1)) rounds"
e2e_check "calls were acknowledged" test "$(wc -l <"$base/acked")" -gt 0
e2e_exactly_once "kill rounds" "$uri"

echo "-- [$SECONDS s] 3. the log file rotates into a gzip-compressed backup"
base=$work/rotate.win
port=$(pg_free_port)
configure "$base" "$port"
mkdir -p "$base/logs"
# A file 20 bytes short of 10 MiB: the server's first line takes it past.
python3 -c "
import sys
size = 10 * 1024 * 1024 - 20
open(sys.argv[1], 'wb').write((b'x' * 99 + b'\n') * (size // 100) + b'x' * (size % 100))" \
  "$work/filler"
cp "$work/filler" "$base/logs/app.log"
start_windows "$base"
# Compressed once the plain backup is gone: the .gz is written first, then the plain one deleted.
e2e_wait_for "a compressed backup" \
  'ls "$base"/logs/*.gz >/dev/null 2>&1 && ! ls "$base"/logs/app-*.log >/dev/null 2>&1' || true
stop "$base" INT
backup=$(ls "$base"/logs/*.gz 2>/dev/null | head -n 1 || true)
e2e_check "a gzip backup beside app.log ($(cd "$base/logs" && ls | tr '\n' ' '))" \
  test -n "$backup"
e2e_check "  holding the whole old file" \
  eval '[[ -n $backup ]] && gzip -dc "$backup" | cmp -s - "$work/filler"'
e2e_check "  and app.log the new ones" grep -q 'Serving' "$base/logs/app.log"

echo "-- [$SECONDS s] 4. the Windows server as a service of Wine's service manager"
# Wine's service manager does not hand a service its registered Environment value; the system
# environment of the machine reaches it, as on Windows (where it reaches every service once the
# service manager has read it again, at the next start of Windows).
system_environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
base_directory_for_services() {
  if [[ -n $1 ]]; then
    "$wine" reg add "$system_environment" /v KELVRA_MONITOR_SERVER_PATH /t REG_SZ /d "$1" /f
  else
    "$wine" reg delete "$system_environment" /v KELVRA_MONITOR_SERVER_PATH /f
  fi >/dev/null 2>&1 || true
  # services.exe reads the system environment when it starts: with the next wineserver.
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  "$wineserver" -p >/dev/null 2>&1 </dev/null
  "$wine" cmd /c exit >/dev/null 2>&1 </dev/null
}
control() { # WORD: monitor-server.exe WORD, from its folder; prints its line
  (cd "$work/program" && timeout 90 "$wine" ./monitor-server.exe "$1" 2>&1 </dev/null | tr -d '\r')
}
base=$work/service.win
port=$(pg_free_port)
configure "$base" "$port"
sql "TRUNCATE monitor_basis"
base_directory_for_services "$(windows_path "$base")"
service_installed=true
e2e_expect "install" "安装服务成功" "$(KELVRA_MONITOR_SERVER_PATH=$(windows_path "$base") control install)"
e2e_expect "start" "运行服务成功" "$(control start)"
e2e_wait_for "the service serving" 'grep -q Serving "$base"/logs/app.log 2>/dev/null' || true
build/monitor-load load "${client_flags[@]}" --target="127.0.0.1:$port" --kind=basis --quiet \
  --channels=2 --in-flight=8 --duration=1h --record="$base/calls.1" >/dev/null 2>&1 &
load_pid=$!
sleep 3
e2e_expect "stop, with calls in flight" "停止服务成功" "$(control stop)"
kill -KILL "$load_pid" 2>/dev/null || true
wait "$load_pid" 2>/dev/null || true
e2e_acked "$uri" "$base"
echo "$(wc -l <"$base/acked") calls acknowledged by the service"
e2e_check "the service acknowledged calls" test "$(wc -l <"$base/acked")" -gt 0
# Counted at once: the service wrote what it answered before it said it stopped.
e2e_exactly_once "the service's stop" "$uri"
e2e_expect "uninstall" "卸载服务成功" "$(control uninstall)"
service_installed=false
base_directory_for_services ""

echo "-- [$SECONDS s] 5. monitor-load.exe against the Linux server"
base=$work/linux
port=$(pg_free_port)
configure "$base" "$port"
start_linux "$base"
summary=$(cd "$work/program" && "$wine" ./monitor-load.exe load \
  --ca="$(windows_path "$work/tls/ca.crt")" --cert="$(windows_path "$work/tls/client.crt")" \
  --key="$(windows_path "$work/tls/client.key")" --server-name=localhost \
  --target="127.0.0.1:$port" --quiet --channels=2 --in-flight=8 --kind="$kinds" --count=300 \
  --db="$uri" --db-wait=30s 2>&1 </dev/null | tr -d '\r' | grep '^summary:' || true)
e2e_check "300 reports of all six kinds acknowledged, every row stored ($summary)" \
  grep -q ' failed=0 .* missing_rows=0 ' <<<"$summary"
stop "$base" TERM

e2e_summary
