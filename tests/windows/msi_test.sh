#!/usr/bin/env bash
# The Windows installer under Wine: msiexec /i puts the programs under Program Files and the
# settings, logs and spool folders under ProgramData, and registers the service (LocalSystem,
# automatic start, its pre-shutdown time, its base directory); with the operator's settings and
# certificates in place the service starts and answers a report, which is stored; msiexec /x
# stops and removes the service and the programs and leaves the settings and the spool. Last,
# the zip holds the same files.
#   msi_test.sh MSI ZIP
# Needs WINEPREFIX naming a prepared prefix with a persistent wineserver, and the test run's
# PostgreSQL (MONITOR_TEST_PG_URI, MONITOR_TEST_PG_PORT), as scripts/test-windows sets them; it
# makes a database of its own there and drops it at the end, and leaves nothing installed.
# Ends with "N passed, N failed".
set -euo pipefail
msi=$(readlink -f "$1")
zip=$(readlink -f "$2")
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source tests/support/e2e.sh

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
here=tests/windows
drive_c=$WINEPREFIX/drive_c
programs="$drive_c/Program Files/monitor-server"
data=$drive_c/ProgramData/monitor-server
service_key='HKLM\SYSTEM\CurrentControlSet\Services\monitor-server'
event_source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\monitor-server'
database=monitor_msi_$$
uri="host=127.0.0.1 port=$MONITOR_TEST_PG_PORT user=postgres dbname=$database sslmode=disable"
export PGOPTIONS='-c client_min_messages=warning'
work=$(mktemp -d /tmp/monitor-wine-msi.XXXXXX)

# services.exe reads the machine's environment when it starts: with the next wineserver.
restart_wine() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  "$wineserver" -p >/dev/null 2>&1 </dev/null
  "$wine" cmd /c exit >/dev/null 2>&1 </dev/null
}
msiexec() { timeout 300 "$wine" msiexec "$@" /qn >/dev/null 2>&1 </dev/null; }
end() {
  if [[ -f "$programs/monitor-server.exe" ]]; then msiexec /x "$(windows_path "$msi")" || true; fi
  (cd "$work" && timeout 60 "$wine" sc delete monitor-server >/dev/null 2>&1 || true)
  rm -rf "$data" "$programs"
  "$wine" reg delete 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' \
    /v KELVRA_MONITOR_SERVER_PATH /f >/dev/null 2>&1 || true
  restart_wine
  psql -q "$MONITOR_TEST_PG_URI" -c "DROP DATABASE IF EXISTS $database" 2>/dev/null || true
  rm -rf "$work"
}
trap end EXIT
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
registry_values() {
  rm -f "$drive_c/key.reg"
  "$wine" reg export "$1" 'C:\key.reg' /y >/dev/null 2>&1 || return 0
  iconv -f UTF-16 -t UTF-8 "$drive_c/key.reg" | python3 "$here/reg_values.py"
  rm -f "$drive_c/key.reg"
}
has_value() { grep -qxF -- "$2" <<<"$1"; }

psql -q "$MONITOR_TEST_PG_URI" -c "CREATE DATABASE $database"
psql -q "$uri" -f db/schema.sql
e2e_certs "$work/tls"

echo "-- msiexec /i"
msiexec /i "$(windows_path "$msi")" && status=0 || status=$?
e2e_expect "msiexec /i succeeds" 0 "$status"
for file in monitor-server.exe monitor-load.exe libpq.dll schema.sql README.md; do
  e2e_check "Program Files\\monitor-server\\$file" test -f "$programs/$file"
done
e2e_check "ProgramData\\monitor-server\\config.yaml, the example settings" \
  cmp -s packaging/windows/config.yaml "$data/config.yaml"
for folder in logs spool tls; do
  e2e_check "ProgramData\\monitor-server\\$folder" test -d "$data/$folder"
done
values=$(registry_values "$service_key")
for value in $'ImagePath\tREG_SZ\t"C:\\Program Files\\monitor-server\\monitor-server.exe"' \
  $'Start\tREG_DWORD\t2' $'ObjectName\tREG_SZ\tLocalSystem' $'DisplayName\tREG_SZ\t监控服务端' \
  $'Description\tREG_SZ\t这是一个监控服务端工具。' $'PreshutdownTimeout\tREG_DWORD\t15000' \
  $'Environment\tREG_MULTI_SZ\t[KELVRA_MONITOR_SERVER_PATH=C:\\ProgramData\\monitor-server\\]'; do
  e2e_check "the service's $(cut -f1 <<<"$value"): $(cut -f3 <<<"$value")" has_value "$values" "$value"
done
has_value "$values" $'Start\tREG_DWORD\t2' || sed 's/^/  has: /' <<<"$values"
e2e_check "the event-log source" test -n "$(registry_values "$event_source_key")"

echo "-- the service, set up by the operator, answers a report"
port=$(pg_free_port)
cp "$work/tls/server.crt" "$work/tls/server.key" "$work/tls/ca.crt" "$data/tls/"
sed -e "s/^    port: 7000/    port: $port/" \
  -e "s|^      uri: .*|      uri: $uri|" \
  -e "s|^      listen: 127.0.0.1:9464|      listen: 127.0.0.1:$(pg_free_port)|" \
  packaging/windows/config.yaml >"$data/config.yaml"
# The machine's environment reaches services.exe when it starts again, as at the next start of
# Windows, and the service, automatic, starts with it.
restart_wine
e2e_wait_for "the service serving" 'grep -q Serving "$data"/logs/app.log 2>/dev/null' || true
mapfile -t flags < <(e2e_client_flags)
send() { # SYS_NO: one report sent to the service
  printf '{"sysNo":"%s","cpuTotalPercent":1.5}' "$1" | build/monitor-load send "${flags[@]}" \
    --target="127.0.0.1:$port" --kind=basis --json=- >/dev/null 2>&1
}
stored() { psql -qtA "$uri" -c "SELECT count(*) FROM monitor_basis WHERE sys_no = '$1'"; }
e2e_check "the service started with the system, in its base directory: a report answered" \
  send msi-1
e2e_wait_for "the report stored" '[[ $(stored msi-1) == 1 ]]' || true
e2e_expect "  and stored" 1 "$(stored msi-1)"
control() { (cd "$programs" && timeout 90 "$wine" ./monitor-server.exe "$1" 2>&1 </dev/null | tr -d '\r'); }
e2e_expect "monitor-server.exe stop" "停止服务成功" "$(control stop)"
e2e_expect "monitor-server.exe start" "运行服务成功" "$(control start)"
e2e_wait_for "the service serving again" '[[ $(grep -c Serving "$data"/logs/app.log) == 2 ]]' || true
e2e_check "a report answered after the start" send msi-2
e2e_wait_for "the report stored" '[[ $(stored msi-2) == 1 ]]' || true
e2e_expect "  and stored" 1 "$(stored msi-2)"

echo "-- msiexec /x"
msiexec /x "$(windows_path "$msi")" && status=0 || status=$?
e2e_expect "msiexec /x succeeds" 0 "$status"
e2e_check "the service is gone" test -z "$(registry_values "$service_key")"
e2e_check "its event-log source is gone" test -z "$(registry_values "$event_source_key")"
e2e_check "the machine's base directory variable is gone" \
  eval '! "$wine" reg query "HKLM\System\CurrentControlSet\Control\Session Manager\Environment" /v KELVRA_MONITOR_SERVER_PATH >/dev/null 2>&1'
e2e_check "the programs are gone" test ! -e "$programs/monitor-server.exe"
e2e_check "the operator's config.yaml is left" grep -q "port: $port" "$data/config.yaml"
e2e_check "the spool is left" test -n "$(ls "$data/spool")"
e2e_check "the log is left" grep -q 'Serving' "$data/logs/app.log"

echo "-- the zip"
want=$(printf '%s\n' config.yaml libpq.dll monitor-load.exe monitor-server.exe README.md schema.sql)
got=$(unzip -Z1 "$zip" | grep -v '/$' | sed 's|^[^/]*/||' | sort -f)
e2e_expect "the zip holds the same files" "$(sort -f <<<"$want" | tr '\n' ' ')" "$(tr '\n' ' ' <<<"$got")"

e2e_summary
