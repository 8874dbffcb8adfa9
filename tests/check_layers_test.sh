#!/usr/bin/env bash
# scripts/check-layers catches each way of reaching across: a copy of the sources gets one fault
# planted at a time, and the check must fail on it naming why, and pass on the clean copy.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  git ls-files -z src scripts/check-layers | xargs -0 cp --parents -t "$work/tree"
  git -C "$work/tree" init -q
  git -C "$work/tree" add -A
}

failures=0
# plant FILE LINE WHY: FILE gets LINE at its end; the check must fail and say WHY.
plant() {
  local file=$1 line=$2 why=$3 out
  copy
  printf '%s\n' "$line" >>"$work/tree/$file"
  git -C "$work/tree" add -A
  if out=$(scripts/check-layers "$work/tree" 2>&1); then
    echo "FAIL: planting '$line' in $file passed the check"
    failures=$((failures + 1))
  elif ! grep -qF "$why" <<<"$out"; then
    echo "FAIL: planting '$line' in $file failed without saying: $why"
    printf '%s\n' "$out"
    failures=$((failures + 1))
  else
    echo "ok: '$line' in $file"
  fi
}

copy
if ! scripts/check-layers "$work/tree" >/dev/null; then
  echo "FAIL: the clean copy does not pass"
  failures=$((failures + 1))
fi

static='never reached through a static'
plant src/rpc/monitor_service.cc \
  'static metrics::Counter& refused = registry.GetCounter("x", "y");' "$static"
plant src/intake/planner.cc 'metrics::Registry& registry = metrics::ProcessRegistry();' "$static"
plant src/storage/pool.cc 'static metrics::Registry* const registry = new metrics::Registry;' \
  "$static"
plant src/logging/logger.cc '#include "metrics/server_metrics.h"' 'src/logging uses only common'
plant src/rpc/monitor_service.cc '#include "intake/planner.h"' 'knows the intake only by its'
plant src/rpc/monitor_service.cc '#include "intake/report_time.h"' 'knows the intake only by its'
plant src/storage/pool.cc '#include "intake/report_intake.h"' 'src/storage is the database only'

if ((failures)); then exit 1; fi
echo "check-layers: every planted fault caught"
