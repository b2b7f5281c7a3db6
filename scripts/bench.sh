#!/usr/bin/env bash
# bench.sh - measure the speed goals: a Release build of the benchmark
# programs, PostgreSQL on 127.0.0.1 for the PostgreSQL side, and each
# program run with repetitions. Each program times our call and its
# baseline in one run and ends with its ratios (medians of the
# repetitions); the ratios of all of them are repeated at the end.
#
# Environment:
#   BUILD_DIR   Release build folder (default build-bench; configured once)
#   REPS        repetitions per benchmark (default 9)
#   JOBS        build jobs (default: the number of processors)
#   BUILD_LOCK  a lock file the build step holds (flock), for machines where
#               several people build at once; unset, no lock is taken
#   QNT_TEST_PG PostgreSQL connection string; when unset the server is
#               started with tests/scripts/postgres.sh (needs root), and
#               when that fails only SQLite is measured
#   BENCH_FILTER --benchmark_filter for every program (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench}
reps=${REPS:-9}
jobs=${JOBS:-$(nproc)}
programs=(store_bench usercerts_bench cert_info_bench)

locked() {
    if [ -n "${BUILD_LOCK:-}" ]; then flock "$BUILD_LOCK" "$@"; else "$@"; fi
}

echo "== Release build in $build"
if [ ! -f "$build/build.ninja" ]; then
    # The benchmark programs use the test fixtures, so the suite is
    # configured too; only the programs below are built.
    locked cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQNT_BUILD_BENCH=ON
fi
locked cmake --build "$build" -j "$jobs" --target "${programs[@]}"

echo "== PostgreSQL on 127.0.0.1"
if [ -z "${QNT_TEST_PG:-}" ]; then
    if pg=$(tests/scripts/postgres.sh | tail -n 1) && [ -n "$pg" ]; then
        export QNT_TEST_PG="$pg"
    else
        echo "bench.sh: no PostgreSQL server; measuring SQLite only" >&2
    fi
fi

log="$build/bench-results.txt"
: > "$log"
failed=0
for program in "${programs[@]}"; do
    echo "== $program"
    if ! "$build/bin/$program" --benchmark_repetitions="$reps" \
        --benchmark_color=false \
        ${BENCH_FILTER:+--benchmark_filter="$BENCH_FILTER"} 2>&1 | tee -a "$log"; then
        echo "bench.sh: $program failed" | tee -a "$log" >&2
        failed=1
    fi
done

echo
echo "== ratios (also in $log)"
grep -E '^  .*(x \(goal|not run$)' "$log" || true
exit "$failed"
