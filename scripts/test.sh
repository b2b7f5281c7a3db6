#!/usr/bin/env bash
# The whole test suite: the GoogleTest suite on SQLite and PostgreSQL, the
# same under AddressSanitizer and UndefinedBehaviorSanitizer, a bounded run
# of every fuzzer, the benchmarks built (not timed), and an install check.
# Environment: QNT_FUZZ_SECONDS (per fuzzer, default 20), JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
scripts/deps.sh

echo "== PostgreSQL on 127.0.0.1"
QNT_TEST_PG="$(tests/scripts/postgres.sh | tail -n 1)"
export QNT_TEST_PG

echo "== build and test"
cmake -S . -B build -G Ninja -DQNT_BUILD_BENCH=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== build and test under ASan and UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQNT_SANITIZE=ON
cmake --build build-asan -j "$jobs"
# intercept_tls_get_addr=0: GCC 12's sanitizer runtime can mistake a dynamic
# TLS block (thread_local in a dlopen'd module) for an old glibc layout and
# then crash the leak checker's tracer at exit, at random. Heap, stack and
# static TLS are still scanned for leaks.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 \
LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== fuzzing"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQNT_BUILD_FUZZ=ON -DQNT_BUILD_TESTS=OFF
cmake --build build-fuzz -j "$jobs"
fuzz/run-all.sh build-fuzz "${QNT_FUZZ_SECONDS:-20}"

echo "== install check"
tests/scripts/install-check.sh build

echo "== all tests passed"
