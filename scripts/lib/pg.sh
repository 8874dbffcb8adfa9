# A throwaway PostgreSQL cluster for the tests and benchmarks. Source this file, then:
#   pg_start DIR [PORT]  creates (unless it exists) and starts a cluster in DIR on PORT or a free
#                   local port; exports
#                   MONITOR_TEST_PG_URI (a libpq connection string to database "postgres"),
#                   MONITOR_TEST_PG_HOST (the socket folder), MONITOR_TEST_PG_PORT, MONITOR_PG_BIN
#   pg_stop DIR     stops it
# initdb and pg_ctl refuse to run as root, so as root they run as the "postgres" user.

MONITOR_PG_BIN=${MONITOR_PG_BIN:-/usr/lib/postgresql/15/bin}

pg_as_owner() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}

pg_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

pg_start() {
  local dir=$1
  mkdir -p "$dir"
  if [[ $(id -u) -eq 0 ]]; then chown postgres: "$dir"; fi
  if [[ ! -f "$dir/data/PG_VERSION" ]]; then
    pg_as_owner "$MONITOR_PG_BIN/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 \
      --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log"; return 1; }
  fi
  local port=${2:-}
  [[ -n $port ]] || port=$(pg_free_port)
  pg_as_owner "$MONITOR_PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/log" -w \
    -o "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories=$dir -c max_connections=200" \
    start >/dev/null || { cat "$dir/log"; return 1; }
  export MONITOR_TEST_PG_HOST=$dir MONITOR_TEST_PG_PORT=$port MONITOR_PG_BIN
  export MONITOR_TEST_PG_URI="host=127.0.0.1 port=$port user=postgres dbname=postgres sslmode=disable"
}

pg_stop() {
  local dir=$1
  [[ -f "$dir/data/postmaster.pid" ]] || return 0
  pg_as_owner "$MONITOR_PG_BIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
}
