-- The seven report tables range-partitioned by time, with pg_partman (Debian's
-- postgresql-15-partman) making partitions ahead and dropping those past the retention (the
-- spool's monitor_spool_position, which has no time, stays an ordinary table). The
-- server's statements do not change: it inserts into the same table names.
--
--   psql "$URI" -v retention='90 days' -f db/partitioning.sql
--
-- Run it as a superuser (pg_partman is not a trusted extension) in the server's database, in the
-- schema the server writes to (the first of the search_path). psql variables, all optional:
--   interval   partition width, a PostgreSQL interval                    default '1 day'
--   premake    partitions made ahead of today (and, on creation, back)  default 4
--   start      first day to make partitions for, e.g. '2026-01-01'      default today - premake
--   retention  partitions whose end is older than this are dropped by   default none: all kept
--              maintenance, e.g. '90 days'
--
-- A table that does not exist yet is created partitioned. A table that exists unpartitioned (made
-- by schema.sql) is renamed to <table>_unpartitioned, with its index, and a partitioned table takes
-- its name in the same transaction: new reports go to the partitions at once, and the old rows are
-- moved over afterwards in batches (see docs/operations.md, "Partitioned tables"). A table that is
-- partitioned already is left as it is, so the script is safe to run again.
--
-- Each table gets a default partition, <table>_default, which takes the rows whose time falls
-- outside every partition (an agent whose clock is far off, or an unreadable time, stored as
-- 0001-01-01), so that no report is lost for want of a partition.
--
-- Maintenance, which makes the partitions ahead and applies the retention, runs either from
-- pg_partman's background worker (postgresql.conf: shared_preload_libraries = 'pg_partman_bgw',
-- pg_partman_bgw.dbname = '<database>', pg_partman_bgw.interval = 3600) or as a scheduled
-- `SELECT partman.run_maintenance();`.

\set ON_ERROR_STOP on
\if :{?interval}
\else
  \set interval '1 day'
\endif
\if :{?premake}
\else
  \set premake 4
\endif
\if :{?start}
\else
  \set start ''
\endif
\if :{?retention}
\else
  \set retention ''
\endif

SET client_min_messages = warning;
BEGIN;
CREATE SCHEMA IF NOT EXISTS partman;
CREATE EXTENSION IF NOT EXISTS pg_partman SCHEMA partman;

-- The tables' columns and indexes are those of schema.sql: it is run into a scratch schema, and
-- each partitioned table is made like its table there.
SET LOCAL monitor.partition_interval = :'interval';
SET LOCAL monitor.partition_premake = :'premake';
SET LOCAL monitor.partition_start = :'start';
SET LOCAL monitor.partition_retention = :'retention';
DROP SCHEMA IF EXISTS monitor_layout CASCADE;
CREATE SCHEMA monitor_layout;
SET LOCAL search_path = monitor_layout;
\ir schema.sql
RESET search_path;

DO $$
DECLARE
  target text := current_schema();
  width text := current_setting('monitor.partition_interval');
  ahead int := current_setting('monitor.partition_premake')::int;
  first_day text := nullif(current_setting('monitor.partition_start'), '');
  keep_for text := nullif(current_setting('monitor.partition_retention'), '');
  layout record;
  kind "char";
  index record;
BEGIN
  FOR layout IN
    SELECT c.relname AS name FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
    WHERE n.nspname = 'monitor_layout' AND c.relkind = 'r'
      AND c.relname <> 'monitor_spool_position'
    ORDER BY c.relname
  LOOP
    SELECT c.relkind INTO kind FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
    WHERE n.nspname = target AND c.relname = layout.name;
    CONTINUE WHEN kind = 'p';
    IF kind = 'r' THEN
      -- Keep the existing rows under another name, with their index, for moving over later.
      FOR index IN
        SELECT i.relname AS name FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid
        JOIN pg_class t ON t.oid = x.indrelid JOIN pg_namespace n ON n.oid = t.relnamespace
        WHERE n.nspname = target AND t.relname = layout.name
      LOOP
        EXECUTE format('ALTER INDEX %I.%I RENAME TO %I', target, index.name,
                       index.name || '_unpartitioned');
      END LOOP;
      EXECUTE format('ALTER TABLE %I.%I RENAME TO %I', target, layout.name,
                     layout.name || '_unpartitioned');
    ELSIF kind IS NOT NULL THEN
      RAISE EXCEPTION '%.% exists and is not a table', target, layout.name;
    END IF;

    EXECUTE format('CREATE TABLE %I.%I (LIKE monitor_layout.%I INCLUDING ALL EXCLUDING INDEXES) '
                   'PARTITION BY RANGE (time)', target, layout.name, layout.name);
    -- The indexes under their schema.sql names; on the partitioned table, each partition gets
    -- its own.
    FOR index IN
      SELECT i.relname AS name, pg_get_indexdef(x.indexrelid) AS definition
      FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid
      WHERE x.indrelid = format('monitor_layout.%I', layout.name)::regclass
    LOOP
      EXECUTE replace(index.definition, format(' ON monitor_layout.%I ', layout.name),
                      format(' ON %I.%I ', target, layout.name));
    END LOOP;

    PERFORM partman.create_parent(
      p_parent_table := format('%s.%s', target, layout.name),
      p_control := 'time',
      p_type := 'native',
      p_interval := width,
      p_premake := ahead,
      p_start_partition := first_day);
    -- pg_partman 4 gives each partitioned table its default partition, <table>_default.
    -- Partitions are made ahead by the calendar, also while no report arrives.
    UPDATE partman.part_config
    SET infinite_time_partitions = true,
        retention = keep_for,
        retention_keep_table = false
    WHERE parent_table = format('%s.%s', target, layout.name);
  END LOOP;
  -- The spool's positions have no time and stay few: an ordinary table, as in schema.sql.
  EXECUTE format('CREATE TABLE IF NOT EXISTS %I.monitor_spool_position '
                 '(LIKE monitor_layout.monitor_spool_position INCLUDING ALL)', target);
END
$$;

DROP SCHEMA monitor_layout CASCADE;
COMMIT;
