#!/usr/bin/env bash
# Whole-encode speed on one clip: tolvcli with and without -a (the AVX2
# kernels off) at the given presets and QPs, and, where Debian's x265 command
# is installed, x265 --preset medium and --preset ultrafast single-threaded
# at the same QPs. Each run is repeated and the fastest kept (the machine is
# shared). Prints frames per second per run and the ratios.
#
# usage: bench/speed_bench.sh [tolvcli] [clip.yuv] [WxH] [frames] [repeats] [preset ...]
#   without a clip, a 1280x720 one of 16 frames is made with FFmpeg
#   (testsrc2 blended with mandelbrot); presets default to "quality=25" (the
#   preset an empty parameter string applies) and "quality=0". Each run passes
#   "<preset> qp=N": an empty preset makes that " qp=N", which starts from the
#   plain defaults, not from preset 25, and its row is labelled "plain".
set -u
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../build/tolvcli}
clip=${2:-}
size=${3:-1280x720}
frames=${4:-16}
reps=${5:-3}
shift 5 2>/dev/null || shift $#
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=("quality=25" "quality=0")
qps=(27 32)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$clip" ]; then
  clip=$work/clip.yuv
  ffmpeg -v error -f lavfi -i "testsrc2=size=$size:rate=30" -f lavfi -i "mandelbrot=size=$size:rate=30" \
    -filter_complex "[0][1]blend=all_mode=average" -frames:v "$frames" -pix_fmt yuv420p \
    -f rawvideo "$clip" || exit 1
fi

# fastest wall time in seconds of a command over the repeats
best_time() {
  local best="" t s e
  for ((i = 0; i < reps; i++)); do
    s=$(date +%s.%N)
    "$@" > /dev/null 2>&1 || { echo "failed: $*" >&2; echo 0; return; }
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}
fps() { echo "scale=2; $frames / $1" | bc -l; }

printf "%-28s %4s %9s\n" run qp fps
declare -A F
for qp in "${qps[@]}"; do
  for p in "${presets[@]}"; do
    name=${p:-plain}
    for a in "" "-a"; do
      t=$(best_time "$cli" -n $a -w "$size" -c "$frames" -p "$p qp=$qp" "$clip" "$work/t.hevc")
      F[$name$a,$qp]=$(fps "$t")
      printf "%-28s %4s %9s\n" "tolv $name ${a:-(avx2)}" "$qp" "${F[$name$a,$qp]}"
    done
  done
  if command -v x265 > /dev/null; then
    for xp in medium ultrafast; do
      t=$(best_time x265 --preset $xp --qp "$qp" --pools none --frame-threads 1 --no-wpp \
        --input-res "$size" --fps 30 --frames "$frames" --input "$clip" -o "$work/x.hevc")
      F[x265_$xp,$qp]=$(fps "$t")
      printf "%-28s %4s %9s\n" "x265 $xp" "$qp" "${F[x265_$xp,$qp]}"
    done
  fi
done
echo
printf "%-28s %4s %10s %12s %14s\n" preset qp "avx2/-a" "vs medium" "vs ultrafast"
for qp in "${qps[@]}"; do
  for p in "${presets[@]}"; do
    name=${p:-plain}
    r=$(echo "scale=2; ${F[$name,$qp]} / ${F[$name-a,$qp]}" | bc -l)
    m=-; u=-
    if [ -n "${F[x265_medium,$qp]:-}" ]; then
      m=$(echo "scale=2; ${F[$name,$qp]} / ${F[x265_medium,$qp]}" | bc -l)
      u=$(echo "scale=2; ${F[$name,$qp]} / ${F[x265_ultrafast,$qp]}" | bc -l)
    fi
    printf "%-28s %4s %10s %12s %14s\n" "$name" "$qp" "$r" "$m" "$u"
  done
done
