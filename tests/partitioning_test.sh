#!/usr/bin/env bash
# db/partitioning.sql with the real pg_partman, under the real server, on a PostgreSQL cluster of
# its own:
#   - a database made by schema.sql, in use, moves to partitioned tables while the server runs,
#     and its old rows are moved into their partitions;
#   - reports of all six kinds (rows of all seven tables) land in the partition of their day;
#   - a report far outside the partitions made, and one whose time cannot be read, land in the
#     default partition, where partman.check_default() shows them; a row there that belongs to a
#     day still to be made stops maintenance, and db/partition-maintenance moves such rows out
#     before it runs maintenance;
#   - maintenance drops the partitions past the retention, and makes those ahead, while a load
#     run keeps writing, which loses no row.
# Needs build/monitor-server and build/monitor-load. Ends with "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/pg.sh
source tests/support/e2e.sh

export PGTZ=UTC  # partitions are made, and named, by UTC days
export PGOPTIONS='-c client_min_messages=warning'
e2e_begin partitioning-test
uri="host=127.0.0.1 port=$MONITOR_TEST_PG_PORT user=postgres dbname=monitor sslmode=disable"
psql -q "$MONITOR_TEST_PG_URI" -c 'CREATE DATABASE monitor'
psql -q "$uri" -f db/schema.sql
sql() { psql -qtA -v ON_ERROR_STOP=1 "$uri" -c "$1"; }

day() { date -u -d "$1" +%F; }
partition() { printf '%s_p%s' "$1" "$(day "$2" | tr - _)"; }
tables=(monitor_sys_info monitor_alarm monitor_alarm_log monitor_basis monitor_memory monitor_disk
  monitor_network)

e2e_certs "$work/tls"
port=$(pg_free_port)
e2e_server_start "$work/server" "$port" "$uri"

# 1. An unpartitioned database in use moves over while the server runs.
e2e_send "$port" basis "{\"sysNo\":\"before\",\"time\":\"$(day '5 days ago')T12:00:00Z\"}"
e2e_wait_for "the report before partitioning" \
  '[[ $(sql "SELECT count(*) FROM monitor_basis WHERE sys_no = '"'before'"'") == 1 ]]' 
psql -q "$uri" -v premake=4 -v retention='3 days' -v start="$(day '6 days ago')" \
  -f db/partitioning.sql
for table in "${tables[@]}"; do
  sql "CALL partman.partition_data_proc('public.$table', p_source_table := 'public.${table}_unpartitioned', p_wait := 0, p_quiet := true)"
done
e2e_expect "rows of the unpartitioned table moved into the partition of their day" \
  "$(partition monitor_basis '5 days ago')" \
  "$(sql "SELECT tableoid::regclass FROM monitor_basis WHERE sys_no = 'before'")"
e2e_expect "the unpartitioned tables are left empty" 0 \
  "$(sql "SELECT count(*) FROM monitor_basis_unpartitioned")"
e2e_expect "every table is partitioned, with a default partition" "7 7" \
  "$(sql "SELECT count(*) FILTER (WHERE c.relkind = 'p'), count(d.oid) FROM pg_class c
          LEFT JOIN pg_class d ON d.relname = c.relname || '_default'
          WHERE c.relname = ANY (string_to_array('${tables[*]}', ' '))
            AND c.relnamespace = 'public'::regnamespace" |
    tr '|' ' ')"

# 2. Each kind lands in the partition of its day (an alarm takes the server's time).
yesterday="$(day yesterday)T12:00:00Z"
e2e_send "$port" system "{\"sysNo\":\"kinds\",\"hostname\":\"h\",\"time\":\"$yesterday\"}"
e2e_send "$port" alarm '{"sysNo":"kinds","status":1,"alarmInfo":"disk full","type":"disk",
  "alarmList":[{"businessNo":"b1","businessName":"billing","uri":"/"}]}'
e2e_send "$port" basis "{\"sysNo\":\"kinds\",\"cpuTotalPercent\":12.5,\"time\":\"$yesterday\"}"
e2e_send "$port" memory "{\"sysNo\":\"kinds\",\"virtualTotalMemory\":\"8\",\"time\":\"$yesterday\"}"
e2e_send "$port" disk "{\"sysNo\":\"kinds\",\"diskList\":[{\"mountpoint\":\"/\"}],\"time\":\"$yesterday\"}"
e2e_send "$port" network "{\"sysNo\":\"kinds\",\"networkList\":[{\"name\":\"eth0\"}],\"time\":\"$yesterday\"}"
kinds_stored() {
  local table
  for table in "${tables[@]}"; do
    [[ $(sql "SELECT count(*) FROM $table WHERE sys_no = 'kinds'") == 1 ]] || return 1
  done
}
e2e_wait_for "a row of each kind" kinds_stored
for table in "${tables[@]}"; do
  e2e_expect "$table: the row is in the partition of its day" \
    "${table}_p$(sql "SELECT to_char(time, 'YYYY_MM_DD') FROM $table WHERE sys_no = 'kinds'")" \
    "$(sql "SELECT tableoid::regclass FROM $table WHERE sys_no = 'kinds'")"
done
e2e_expect "the report of yesterday is in yesterday's partition" \
  "$(partition monitor_basis yesterday)" \
  "$(sql "SELECT tableoid::regclass FROM monitor_basis WHERE sys_no = 'kinds'")"

# 3. Outside every partition: the default partition keeps the rows.
e2e_send "$port" basis '{"sysNo":"far","time":"1990-06-01T08:00:00Z"}'
e2e_send "$port" basis '{"sysNo":"unreadable","time":"yesterday"}'
e2e_wait_for "the rows outside the partitions" \
  '[[ $(sql "SELECT count(*) FROM monitor_basis WHERE sys_no IN ('"'far', 'unreadable'"')") == 2 ]]' 
e2e_expect "rows far outside the partitions are in the default partition" \
  "monitor_basis_default monitor_basis_default" \
  "$(sql "SELECT tableoid::regclass FROM monitor_basis WHERE sys_no IN ('far', 'unreadable')
          ORDER BY sys_no" | xargs)"
e2e_expect "partman.check_default() shows them" "public.monitor_basis_default|2" \
  "$(sql "SELECT * FROM partman.check_default()")"

# 4. Maintenance while a load run writes: partitions past the retention go, new ones come.
mapfile -t flags < <(e2e_client_flags)
build/monitor-load load "${flags[@]}" --target="127.0.0.1:$port" --kind=mix --rate=200 \
  --duration=4s --db="$uri" --db-wait=20s --quiet >"$work/load.out" 2>&1 &
load=$!
sleep 1
sql "UPDATE partman.part_config SET premake = 6"
sql "SELECT partman.run_maintenance()" >/dev/null
sleep 1
sql "SELECT partman.run_maintenance()" >/dev/null
wait "$load" || { cat "$work/load.out"; e2e_check "the load run ends well" false; }
summary=$(grep '^summary:' "$work/load.out")
e2e_check "no row of the load run is missing, no call failed ($summary)" \
  grep -q 'failed=0 .* missing_rows=0 ' <<<"$summary"
# Per table, whether the partitions of 6, 5, 4 and 3 days ago and of 6 days ahead exist.
while IFS='|' read -r table exist; do
  e2e_expect "$table: partitions past the retention dropped, the last kept, 6 days ahead made" \
    "f f f t t" "$exist"
done < <(sql "SELECT t, string_agg((to_regclass(t || '_p' || to_char(d, 'YYYY_MM_DD')) IS NOT NULL)::text, ' ' ORDER BY d)
              FROM unnest(string_to_array('${tables[*]}', ' ')) t,
                   unnest(ARRAY[current_date - 6, current_date - 5, current_date - 4,
                                current_date - 3, current_date + 6]) d
              GROUP BY t" | tr -d '"' | sed 's/true/t/g; s/false/f/g')
e2e_expect "the rows of dropped partitions are gone with them" 0 \
  "$(sql "SELECT count(*) FROM monitor_basis WHERE sys_no = 'before'")"

# 5. A row ahead of the partitions made, in the default partition, stops maintenance for every
# table; db/partition-maintenance moves the default partitions' rows out first.
e2e_send "$port" basis "{\"sysNo\":\"ahead\",\"time\":\"$(day '8 days')T12:00:00Z\"}"
e2e_wait_for "the row ahead" \
  '[[ $(sql "SELECT count(*) FROM monitor_basis_default WHERE sys_no = '"'ahead'"'") == 1 ]]'
sql "UPDATE partman.part_config SET premake = 9"
e2e_check "run_maintenance() fails while the default partition holds a row of a day to make" \
  eval '! sql "SELECT partman.run_maintenance()" >/dev/null 2>&1'
e2e_expect "and it makes no partition ahead for any table" f \
  "$(sql "SELECT to_regclass('$(partition monitor_memory '9 days')') IS NOT NULL")"
e2e_check "db/partition-maintenance moves those rows and runs maintenance" \
  eval 'db/partition-maintenance "$uri" >/dev/null'
e2e_expect "the default partitions are left empty" 0 \
  "$(sql "SELECT count(*) FROM partman.check_default()")"
e2e_expect "the row ahead is in the partition of its day" "$(partition monitor_basis '8 days')" \
  "$(sql "SELECT tableoid::regclass FROM monitor_basis WHERE sys_no = 'ahead'")"
e2e_expect "the partitions ahead are made" t \
  "$(sql "SELECT to_regclass('$(partition monitor_memory '9 days')') IS NOT NULL")"
e2e_expect "rows of days past the retention went with their partitions" 0 \
  "$(sql "SELECT count(*) FROM monitor_basis WHERE sys_no IN ('far', 'unreadable')")"

e2e_expect "the server logged no Error line" 0 \
  "$(grep -c $'\tERROR\t' "$work/server/logs/app.log" || true)"
e2e_summary
