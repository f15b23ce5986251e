#!/usr/bin/env bash
# Long fuzzing runs: each libFuzzer target of tests/fuzz for a number of
# minutes (default 10), one after the other, starting from the committed seed
# inputs. New inputs and anything that fails go to out/fuzz/<target>/; the
# status is 1 when a target found a failure.
#
# usage: bench/fuzz_long.sh [minutes per target] [build folder]
set -uo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
build=${2:-build-fuzz}
if [ ! -x "$build/tests/fuzz/fuzz_encode" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1" \
    -DCMAKE_CXX_COMPILER=clang++ -DTOLV_FUZZ=ON -DTOLV_TESTS=OFF > /dev/null || exit 1
fi
cmake --build "$build" --target fuzz_params fuzz_encode fuzz_create fuzz_hm_gop > /dev/null || exit 1
status=0
for t in params encode create hm_gop; do
  out=out/fuzz/$t
  mkdir -p "$out/corpus"
  echo "fuzz_$t: $minutes minutes"
  "$build/tests/fuzz/fuzz_$t" -max_total_time=$(( minutes * 60 )) -timeout=60 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" "tests/fuzz/corpus/$t" > "$out/log.txt" 2>&1
  r=$?
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$out/log.txt"
  if [ $r -ne 0 ]; then
    echo "fuzz_$t FAILED (status $r), see $out/log.txt:"; grep -E 'ERROR|runtime error|fuzz_encode:' "$out/log.txt" | head -5
    status=1
  fi
done
exit $status
