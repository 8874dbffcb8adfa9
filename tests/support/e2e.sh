# Helpers for the end-to-end test scripts under tests/, which run the real build/monitor-server
# and build/monitor-load. Source it from the project root, after scripts/lib/pg.sh:
#   e2e_begin NAME                a work folder $work, removed at exit (kept when KEEP is set),
#                                 with a PostgreSQL cluster of its own in $work/pg; at exit the
#                                 servers and HAProxy are stopped
#   e2e_check TEXT COMMAND...     runs COMMAND; counts and prints a passed or failed check
#   e2e_expect TEXT WANT GOT      the same for an equality
#   e2e_summary                   prints "N passed, N failed"; returns non-zero after a failure
#   e2e_certs DIR                 development TLS material in DIR (scripts/make-dev-certs)
#   e2e_server_start BASE PORT URI [YAML...]
#                                 writes BASE/config.yaml (TLS from BASE/../tls, YAML lines added
#                                 under monitor.server; max-open-conns $E2E_MAX_OPEN_CONNS, else
#                                 8; batch-size $E2E_BATCH_SIZE and max-pending-bytes
#                                 $E2E_MAX_PENDING_BYTES when set), starts the server in BASE and
#                                 waits for
#                                 "Serving"; its pid goes to BASE/pid, its output to BASE/out
#   e2e_wait_serving BASE [SECONDS]
#                                 waits for "Serving" in BASE/out while the process of BASE/pid
#                                 lives, for up to SECONDS (default 10); otherwise prints that
#                                 output and fails
#   e2e_server_stop BASE          stops it with SIGTERM and waits for its end (bounded)
#   e2e_haproxy PORT NAME=PORT... HAProxy with deploy/haproxy.cfg, its addresses replaced: it
#                                 listens on 127.0.0.1:PORT, in front of the servers at
#                                 127.0.0.1:PORT named NAME; its output goes to $work/haproxy.out
#   e2e_send PORT KIND JSON       sends one report through monitor-load, with BASE/../tls's client
#   e2e_wait_for TEXT CODE        runs the shell CODE twice a second until it succeeds, for up
#                                 to 30 s
#   e2e_acked URI BASE...         the sys_no of every call that BASE/calls.* (monitor-load's
#                                 --record files) records as acknowledged, in BASE/acked and, for
#                                 all BASEs together, in the table acked (made anew)
#   e2e_wait_stored URI [EXCEPT]  waits until every sys_no in acked but EXCEPT is in monitor_basis
#                                 and the count of those missing has stayed for 2 s, or until it
#                                 has not changed for 20 s (at most 2 minutes)
#   e2e_exactly_once NAME URI [EXCEPT]
#                                 checks that no report is in monitor_basis twice (by sys_no)
#                                 and that every sys_no in acked but EXCEPT is there

e2e_begin() {
  work=$(mktemp -d "/tmp/monitor-$1.XXXXXX")
  chmod 755 "$work"  # the cluster inside runs as postgres
  trap e2e_end EXIT
  pg_start "$work/pg"
}

e2e_end() {
  local pid_file
  for pid_file in "$work"/*/pid; do
    [[ -f $pid_file ]] && e2e_server_stop "$(dirname "$pid_file")"
  done
  if [[ -f $work/haproxy.pid ]]; then
    kill "$(cat "$work/haproxy.pid")" 2>/dev/null || true
    wait "$(cat "$work/haproxy.pid")" 2>/dev/null || true
  fi
  pg_stop "$work/pg"
  [[ -n ${KEEP:-} ]] || rm -rf "$work"
}

e2e_passed=0
e2e_failed=0
e2e_tls=

e2e_check() {
  local text=$1
  shift
  if "$@"; then
    e2e_passed=$((e2e_passed + 1))
    echo "ok      $text"
  else
    e2e_failed=$((e2e_failed + 1))
    echo "FAILED  $text"
  fi
}

e2e_expect() {
  local text=$1 want=$2 got=$3
  if [[ $want == "$got" ]]; then
    e2e_check "$text" true
  else
    e2e_check "$text (want: $want, got: $got)" false
  fi
}

e2e_summary() {
  echo "$e2e_passed passed, $e2e_failed failed"
  ((e2e_failed == 0))
}

e2e_certs() {
  e2e_tls=$1
  scripts/make-dev-certs "$e2e_tls" >/dev/null
}

e2e_server_start() {
  local base=$1 port=$2 uri=$3
  shift 3
  mkdir -p "$base"
  {
    printf 'monitor:\n  server:\n    port: "%s"\n' "$port"
    printf '    db:\n      uri: %s\n      max-open-conns: %s\n      max-idle-conns: %s\n' "$uri" \
      "${E2E_MAX_OPEN_CONNS:-8}" "${E2E_MAX_OPEN_CONNS:-8}"
    [[ -z ${E2E_BATCH_SIZE:-} ]] || printf '      batch-size: %s\n' "$E2E_BATCH_SIZE"
    [[ -z ${E2E_MAX_PENDING_BYTES:-} ]] ||
      printf '      max-pending-bytes: %s\n' "$E2E_MAX_PENDING_BYTES"
    printf '    tls:\n      cert-file: %s\n      key-file: %s\n      client-ca-file: %s\n' \
      "$e2e_tls/server.crt" "$e2e_tls/server.key" "$e2e_tls/ca.crt"
    local line
    for line in "$@"; do printf '    %s\n' "$line"; done
  } >"$base/config.yaml"
  KELVRA_MONITOR_SERVER_PATH=$base build/monitor-server >"$base/out" 2>&1 &
  echo $! >"$base/pid"
  e2e_wait_serving "$base"
}

e2e_wait_serving() {
  local base=$1 tenths=$((${2:-10} * 10)) i
  for ((i = 0; i < tenths; i++)); do
    grep -q 'Serving' "$base/out" 2>/dev/null && return 0
    kill -0 "$(cat "$base/pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "the server in $base did not start:" >&2
  cat "$base/out" >&2
  return 1
}

e2e_server_stop() {
  local base=$1 pid i
  [[ -f $base/pid ]] || return 0
  pid=$(cat "$base/pid")
  rm -f "$base/pid"
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 150; i++)); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

e2e_haproxy() {
  local port=$1 servers
  shift
  servers=$(printf '    server %s\n' "${@/=/ 127.0.0.1:}")
  awk -v port="$port" -v servers="$servers" '
    /^ *bind :7000$/ { print "    bind 127.0.0.1:" port; next }
    /^ *server / { if (!done) print servers; done = 1; next }
    { print }' deploy/haproxy.cfg >"$work/haproxy.cfg"
  haproxy -f "$work/haproxy.cfg" -db >"$work/haproxy.out" 2>&1 &
  echo $! >"$work/haproxy.pid"
}

e2e_client_flags() {
  printf '%s\n' "--ca=$e2e_tls/ca.crt" "--cert=$e2e_tls/client.crt" "--key=$e2e_tls/client.key" \
    --server-name=localhost
}

e2e_send() {
  local port=$1 kind=$2 json=$3
  mapfile -t flags < <(e2e_client_flags)
  printf '%s' "$json" | build/monitor-load send "${flags[@]}" --target="127.0.0.1:$port" \
    --kind="$kind" --json=- >/dev/null
}

e2e_wait_for() {
  local text=$1 code=$2 i
  for ((i = 0; i < 60; i++)); do
    eval "$code" && return 0
    sleep 0.5
  done
  echo "gave up waiting for $text" >&2
  return 1
}

e2e_acked() {
  local uri=$1 base
  shift
  psql -qtA "$uri" -c "DROP TABLE IF EXISTS acked; CREATE TABLE acked (sys_no text PRIMARY KEY)"
  for base in "$@"; do
    cat "$base"/calls.* | grep '^ok ' | cut -d' ' -f2 >"$base/acked" || true
    psql -q "$uri" -c "\\copy acked FROM '$base/acked'"
  done
}

e2e_wait_stored() {
  local uri=$1 except=${2:-} i missing last=-1 still=0
  for ((i = 0; i < 240; i++)); do
    missing=$(psql -qtA "$uri" -c "SELECT count(*) FROM acked a WHERE sys_no <> '$except' AND
      NOT EXISTS (SELECT 1 FROM monitor_basis b WHERE b.sys_no = a.sys_no)")
    if ((missing == last)); then still=$((still + 1)); else still=0; fi
    last=$missing
    ((missing == 0 && still >= 4)) && break
    ((still >= 40)) && break
    sleep 0.5
  done
}

e2e_exactly_once() {
  local name=$1 uri=$2 except=${3:-}
  e2e_expect "$name: no report is stored twice" 0 \
    "$(psql -qtA "$uri" -c "SELECT count(*) FROM (SELECT sys_no FROM monitor_basis GROUP BY sys_no
            HAVING count(*) > 1) twice")"
  e2e_expect "$name: every acknowledged report is stored" 0 \
    "$(psql -qtA "$uri" -c "SELECT count(*) FROM acked a WHERE sys_no <> '$except' AND NOT EXISTS
            (SELECT 1 FROM monitor_basis b WHERE b.sys_no = a.sys_no)")"
}

# e2e_lock_table URI TABLE: TABLE locked (ACCESS EXCLUSIVE) by a session of its own, in the
# background, until e2e_unlock_table; waits until the lock is granted.
e2e_lock_table() {
  local uri=$1 table=$2
  psql -qtA "$uri" -c "BEGIN; LOCK TABLE $table IN ACCESS EXCLUSIVE MODE;
                       SELECT pg_sleep(600); COMMIT" >/dev/null 2>&1 &
  e2e_locker=$!
  e2e_wait_for "the lock" "[[ \$(psql -qtA \"$uri\" -c \"SELECT count(*) FROM pg_locks l
    JOIN pg_class c ON c.oid = l.relation WHERE c.relname = '$table'
    AND l.mode = 'AccessExclusiveLock' AND l.granted\") == 1 ]]"
}

# e2e_unlock_table URI: the lock of e2e_lock_table let go (its session's sleep cancelled).
e2e_unlock_table() {
  psql -qtA "$1" -c "SELECT pg_cancel_backend(pid) FROM pg_stat_activity
       WHERE query LIKE '%pg_sleep(600)%' AND pid <> pg_backend_pid()" >/dev/null
  wait "$e2e_locker" 2>/dev/null || true
}
