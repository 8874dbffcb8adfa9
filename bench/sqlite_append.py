#!/usr/bin/env python3
"""Appends of 324-byte records to SQLite (WAL, synchronous=FULL), 1, 8 and 64 records per commit:
the alternative the spool's segment files were measured against (bench/spool_benchmark gives the
segment files' figures). Runs in the current folder; prints the median of 3 rounds per case.

    cd "$(mktemp -d)" && python3 /path/to/bench/sqlite_append.py
"""
import os
import sqlite3
import statistics
import time

PAYLOAD = os.urandom(324)


def microseconds_per_record(per_commit, records):
    for name in ("append.db", "append.db-wal", "append.db-shm"):
        if os.path.exists(name):
            os.remove(name)
    db = sqlite3.connect("append.db", isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE record(position INTEGER PRIMARY KEY, kind INTEGER, payload BLOB)")
    start = time.perf_counter()
    position = 0
    while position < records:
        db.execute("BEGIN")
        for _ in range(per_commit):
            position += 1
            db.execute("INSERT INTO record VALUES (?, ?, ?)", (position, 1, PAYLOAD))
        db.execute("COMMIT")
    db.close()
    return (time.perf_counter() - start) / records * 1e6


for per_commit, records in ((1, 2000), (8, 8000), (64, 32000)):
    rounds = [microseconds_per_record(per_commit, records) for _ in range(3)]
    print(f"SQLite, {per_commit} records per commit: {statistics.median(rounds):.1f} µs per record "
          f"(rounds {min(rounds):.1f} to {max(rounds):.1f})")
