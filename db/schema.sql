-- The tables the server writes reports into. It only ever inserts; operators query them by
-- system and time, hence an index on (sys_no, time) for each. Safe to run again: nothing that
-- exists is changed.
--
-- Types: time is timestamptz (the instant the agent named, whatever its offset); 32-bit signed
-- values are integer; 32-bit unsigned values need bigint; 64-bit unsigned values are bigint (the
-- server refuses values of 2^63 or more rather than store them wrong); floating-point values are
-- double precision; texts are text of any length.

-- Quiet the notices of re-runs ("already exists, skipping").
SET client_min_messages = warning;

CREATE TABLE IF NOT EXISTS monitor_sys_info (
  time timestamptz NOT NULL,
  sys_no text NOT NULL,
  platform text NOT NULL,
  platform_family text NOT NULL,
  platform_version text NOT NULL,
  os text NOT NULL,
  hostname text NOT NULL,
  kernel_version text NOT NULL,
  cpu_physical_cnt integer NOT NULL,
  cpu_logical_cnt integer NOT NULL
);
CREATE INDEX IF NOT EXISTS monitor_sys_info_sys_no_time ON monitor_sys_info (sys_no, time);

CREATE TABLE IF NOT EXISTS monitor_alarm (
  time timestamptz NOT NULL,
  sys_no text NOT NULL,
  uuid text NOT NULL,
  status integer NOT NULL,
  content text NOT NULL
);
CREATE INDEX IF NOT EXISTS monitor_alarm_sys_no_time ON monitor_alarm (sys_no, time);

-- One row per item of an alarm; linked to its monitor_alarm row by uuid (and the same time).
CREATE TABLE IF NOT EXISTS monitor_alarm_log (
  time timestamptz NOT NULL,
  sys_no text NOT NULL,
  uuid text NOT NULL,
  business_no text NOT NULL,
  business_name text NOT NULL,
  uri text NOT NULL
);
CREATE INDEX IF NOT EXISTS monitor_alarm_log_sys_no_time ON monitor_alarm_log (sys_no, time);

CREATE TABLE IF NOT EXISTS monitor_basis (
  time timestamptz NOT NULL,
  sys_no text NOT NULL,
  cpu_total_percent double precision NOT NULL,
  connections bigint NOT NULL,
  load_avg1 double precision NOT NULL,
  load_avg5 double precision NOT NULL,
  load_avg15 double precision NOT NULL
);
CREATE INDEX IF NOT EXISTS monitor_basis_sys_no_time ON monitor_basis (sys_no, time);

CREATE TABLE IF NOT EXISTS monitor_memory (
  time timestamptz NOT NULL,
  sys_no text NOT NULL,
  virtual_total bigint NOT NULL,
  virtual_free bigint NOT NULL,
  virtual_used bigint NOT NULL,
  swap_total bigint NOT NULL,
  swap_free bigint NOT NULL,
  swap_used bigint NOT NULL
);
CREATE INDEX IF NOT EXISTS monitor_memory_sys_no_time ON monitor_memory (sys_no, time);

CREATE TABLE IF NOT EXISTS monitor_disk (
  time timestamptz NOT NULL,
  sys_no text NOT NULL,
  mountpoint text NOT NULL,
  total bigint NOT NULL,
  used bigint NOT NULL,
  read_count double precision NOT NULL,
  write_count double precision NOT NULL,
  read_bytes double precision NOT NULL,
  write_bytes double precision NOT NULL,
  read_time bigint NOT NULL,
  write_time bigint NOT NULL
);
CREATE INDEX IF NOT EXISTS monitor_disk_sys_no_time ON monitor_disk (sys_no, time);

CREATE TABLE IF NOT EXISTS monitor_network (
  time timestamptz NOT NULL,
  sys_no text NOT NULL,
  network_name text NOT NULL,
  bytes_recv double precision NOT NULL,
  bytes_sent double precision NOT NULL,
  packets_recv double precision NOT NULL,
  packets_sent double precision NOT NULL
);
CREATE INDEX IF NOT EXISTS monitor_network_sys_no_time ON monitor_network (sys_no, time);

-- With a spool (monitor.server.spool.dir), each transaction that stores reports taken from it also
-- stores one row here: the spool's identity and the range of its positions the transaction
-- covers, so that the rows and the proof of their commit commit together. At start the server
-- reads its spool's ranges to know which records are stored, and it deletes the rows of ranges
-- that have left the spool. Not partitioned: it holds only the ranges of records still spooled.
CREATE TABLE IF NOT EXISTS monitor_spool_position (
  spool text NOT NULL,
  first_position bigint NOT NULL,
  last_position bigint NOT NULL,
  PRIMARY KEY (spool, first_position)
);

-- No two rows of one spool cover a position in common. This is what keeps a report from being
-- stored twice when two transactions hold the same records: a transaction a stopped or killed
-- process left running in the database (waiting on a lock, or still unread in its socket) and
-- the next process's write of the same records, whatever their batches' boundaries. The second
-- to insert its row waits for the first to end and fails (SQLSTATE 23P01) if it committed.
-- btree_gist gives GiST the equality on text; it is shipped with PostgreSQL and trusted, so the
-- database's owner may create it. An existing table gets the constraint in place (which fails,
-- naming the rows, if it already holds overlapping ranges).
CREATE EXTENSION IF NOT EXISTS btree_gist SCHEMA public;
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint
                 WHERE conrelid = 'monitor_spool_position'::regclass AND contype = 'x') THEN
    ALTER TABLE monitor_spool_position ADD CONSTRAINT monitor_spool_position_no_overlap
      EXCLUDE USING gist (spool WITH =, int8range(first_position, last_position, '[]') WITH &&);
  END IF;
END
$$;

-- The agents the server knows, with agents.silent-after set: one row per system number and the
-- subject of the client certificate it reported with. Each server writes an agent's row at most
-- once a minute while it reports (the counts it took since, added) and reads the rows back every
-- minute, so that the servers behind one balancer show the same fleet and a restart forgets
-- none. An operator forgets a retired agent with
--   DELETE FROM monitor_agent WHERE sys_no = 'the system number';
-- (it comes back if it reports again); the servers drop it from memory within a minute.
CREATE TABLE IF NOT EXISTS monitor_agent (
  sys_no text NOT NULL,
  subject text NOT NULL,
  first_seen timestamptz NOT NULL,
  last_seen timestamptz NOT NULL,
  peer text NOT NULL,
  reports_system_info bigint NOT NULL DEFAULT 0,
  reports_alarm bigint NOT NULL DEFAULT 0,
  reports_basis bigint NOT NULL DEFAULT 0,
  reports_memory bigint NOT NULL DEFAULT 0,
  reports_disk bigint NOT NULL DEFAULT 0,
  reports_network bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (sys_no, subject)
) WITH (fillfactor = 70); -- room in each page, so that the minutely updates stay heap-only
