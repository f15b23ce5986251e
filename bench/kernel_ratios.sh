#!/usr/bin/env bash
# Runs the kernel benchmark several times and prints, per kernel and size,
# the minimum time of the portable and the AVX2 kernel and their ratio.
# usage: bench/kernel_ratios.sh [tolv_bench] [repetitions] [filter]
set -u
here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-$here/../build/tolv_bench}
reps=${2:-5}
filter=${3:-^k/}
"$bench" --benchmark_filter="$filter" --benchmark_repetitions="$reps" \
  --benchmark_min_time=0.05 --benchmark_format=csv 2>/dev/null |
awk -F, '
  NR > 1 && $1 !~ /_(mean|median|stddev|cv)"?$/ {
    n = $1; gsub(/"/, "", n); t = $4 + 0
    k = n; sub(/\/(c|avx2)$/, "", k); v = n; sub(/.*\//, "", v)
    if (!(k in seen)) { seen[k] = 1; order[++cnt] = k }
    key = k SUBSEP v
    if (!(key in best) || t < best[key]) best[key] = t
  }
  END {
    printf "%-24s %10s %10s %8s\n", "kernel", "c ns", "avx2 ns", "speed-up"
    for (i = 1; i <= cnt; i++) {
      k = order[i]; c = best[k SUBSEP "c"]; a = best[k SUBSEP "avx2"]
      if (a > 0) printf "%-24s %10.1f %10.1f %7.2fx\n", k, c, a, c / a
      else printf "%-24s %10.1f %10s %8s\n", k, c, "-", "-"
    }
  }'
