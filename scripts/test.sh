#!/usr/bin/env bash
# Installs the dependencies, builds the Release and the sanitizer configuration
# and runs the whole test suite in both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
# Every test carries its own time-out (tests/CMakeLists.txt); --timeout is the
# fallback for one that has none.
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 1200
cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DTOLV_SANITIZE=ON
cmake --build build-san -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-san --output-on-failure -j "$jobs" --timeout 2400 -LE no_sanitize

# Fuzzing: a bounded run of each libFuzzer target (clang, ASan, UBSan) from the
# committed seed inputs; any crash, sanitizer report or failed check fails the run.
command -v clang++ > /dev/null || { echo "clang++ is missing (scripts/deps.sh installs it)"; exit 1; }
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1" \
  -DCMAKE_CXX_COMPILER=clang++ -DTOLV_FUZZ=ON -DTOLV_TESTS=OFF
cmake --build build-fuzz -j "$jobs" --target fuzz_params fuzz_encode fuzz_create fuzz_hm_gop
for t in params encode create hm_gop; do
  rm -rf "build-fuzz/corpus-$t" && mkdir -p "build-fuzz/corpus-$t"
  echo "fuzz_$t: 30 seconds"
  "build-fuzz/tests/fuzz/fuzz_$t" -max_total_time=30 -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/" "build-fuzz/corpus-$t" "tests/fuzz/corpus/$t" > "build-fuzz/fuzz_$t.log" 2>&1 ||
    { echo "fuzz_$t failed:"; tail -n 40 "build-fuzz/fuzz_$t.log"; exit 1; }
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "build-fuzz/fuzz_$t.log"
done
