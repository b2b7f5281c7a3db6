#!/usr/bin/env bash
# Run every libFuzzer program of a fuzz build for a bounded time.
# usage: fuzz/run-all.sh BUILD_DIR [SECONDS_PER_TARGET]
#
# Each program starts from its seed corpus fuzz/corpus/<name>/ and uses
# the dictionary fuzz/<name>.dict when there is one. The default of 20 s
# per program keeps a CI run of all programs to a few minutes; that finds
# shallow faults only. A release run should give each program much longer,
# e.g. 600 s or more:
#   fuzz/run-all.sh build-fuzz 600
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd); secs=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for bin in "$build"/bin/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin" _fuzz)
  work=$(mktemp -d)
  [ -d "$here/corpus/$name" ] && cp -r "$here/corpus/$name/." "$work/"
  dict=()
  [ -f "$here/$name.dict" ] && dict=(-dict="$here/$name.dict")
  echo "== fuzzing $name for ${secs}s"
  if ! (cd "$work" && "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
          -print_final_stats=1 ${dict[@]+"${dict[@]}"} "$work" >"$work/log" 2>&1); then
    echo "!! $name failed"; tail -n 60 "$work/log"; status=1
  else
    grep -E 'stat::number_of_executed_units|Done' "$work/log" | tail -n 2 || true
  fi
  rm -rf "$work"
done
exit $status
