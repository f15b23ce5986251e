#!/usr/bin/env bash
# Whole-encode speed of two tolvcli binaries side by side in one run, at the
# default preset ("quality=25", what an empty parameter string applies),
# "quality=0" and "quality=40", on 1280x720 and 1920x1080 camera-like content
# (made with FFmpeg: a real clip scaled up and panned, blended with moving
# synthetic detail), with Debian's x265 --preset medium and ultrafast
# single-threaded at the same QPs as yardsticks. The two binaries take turns
# on every encode and each time is the minimum over the runs (the machine is
# shared). Prints per preset and size the seconds of both binaries and their
# ratio, the new binary's speed relative to x265, and BD-rates (PSNR-Y)
# against x265, negative being fewer bits at equal PSNR-Y. Times are
# processor seconds (see secs below).
#
# usage: bench/speed_compare.sh <old tolvcli> <new tolvcli> [runs] [sizes] [presets]
#   sizes default to "1280x720 1920x1080"; presets to "quality=25 quality=0
#   quality=40"; FRAMES (default 8) and FRAMES_Q40 (default 2: that preset is
#   slow) set the pictures per encode, QPS (default "22 27 32 37") the QPs,
#   MEDIA the clip folder (default ../shared/media next to the repository)
set -u
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { sed -n '2,18p' "$0"; exit 2; }
old=$(realpath "$1") new=$(realpath "$2")
runs=${3:-3}
read -r -a sizes <<< "${4:-1280x720 1920x1080}"
read -r -a presets <<< "${5:-quality=25 quality=0 quality=40}"
read -r -a qps <<< "${QPS:-22 27 32 37}"
frames_default=${FRAMES:-8} frames_q40=${FRAMES_Q40:-2}
media=${MEDIA:-$here/../../shared/media}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
have_x265=0
command -v x265 > /dev/null && have_x265=1

# make_clip WxH frames out: the real clip (or testsrc2 without it) scaled,
# panned across the picture and averaged with a moving mandelbrot zoom
make_clip() {
  local size=$1 n=$2 out=$3 w=${1%x*} h=${1#*x} real
  if [ -f "$media/MR2_TANDBERG_E.264" ]; then
    real=(-i "$media/MR2_TANDBERG_E.264")
  else
    real=(-f lavfi -i "testsrc2=size=352x288:rate=30")
  fi
  ffmpeg -v error -y "${real[@]}" -f lavfi -i "mandelbrot=size=${size}:rate=30" -filter_complex \
    "[0:v]scale=$((w * 5 / 4)):$((h * 5 / 4)),crop=$w:$h:'n*4':'n*2'[a];[a][1:v]blend=all_mode=average:all_opacity=0.25" \
    -frames:v "$n" -pix_fmt yuv420p -f rawvideo "$out"
}

psnr_y() {  # stream raw WxH frames
  ffmpeg -v error -y -i "$1" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$work/dec.yuv" || return 1
  ffmpeg -hide_banner -s "$3" -pix_fmt yuv420p -f rawvideo -i "$work/dec.yuv" \
    -s "$3" -pix_fmt yuv420p -f rawvideo -i "$2" -frames:v "$4" -lavfi "[0:v][1:v]psnr" -f null - 2>&1 |
    sed -n 's/.*PSNR y:\([0-9.inf]*\).*/\1/p' | tail -1
}

# command... -> seconds: processor time (user + system) of the single-threaded
# encoders, which a loaded machine disturbs less than wall time; TIMER=wall
# takes wall time instead
secs() {
  if [ "${TIMER:-cpu}" = wall ]; then
    local s e
    s=$(date +%s.%N)
    "$@" > /dev/null 2>&1 || { echo "failed: $*" >&2; echo 0; return; }
    e=$(date +%s.%N)
    echo "$e - $s" | bc -l
    return
  fi
  /usr/bin/time -f "%U + %S" -o "$work/time.txt" "$@" > /dev/null 2>&1 ||
    { echo "failed: $*" >&2; echo 0; return; }
  bc -l < "$work/time.txt"
}
min() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
bd_rate() { python3 "$here/bd_rate.py" "$1" "$2"; }

printf "%-10s %-10s %3s %8s %8s %6s %8s %7s %9s\n" preset size qp "old s" "new s" ratio bytes psnr-y "stream"
declare -A T C
for size in "${sizes[@]}"; do
  for preset in "${presets[@]}"; do
    frames=$frames_default
    [ "$preset" = quality=40 ] && frames=$frames_q40
    clip=$work/clip_${size}_$frames.yuv
    [ -f "$clip" ] || make_clip "$size" "$frames" "$clip" || exit 1
    tot_old=0 tot_new=0 curve=""
    for qp in "${qps[@]}"; do
      to="" tn=""
      for ((r = 0; r < runs; r++)); do
        to=$(min "$to" "$(secs "$old" -n -w "$size" -c "$frames" -p "$preset qp=$qp" "$clip" "$work/o.hevc")")
        tn=$(min "$tn" "$(secs "$new" -n -w "$size" -c "$frames" -p "$preset qp=$qp" "$clip" "$work/n.hevc")")
      done
      same=identical
      cmp -s "$work/o.hevc" "$work/n.hevc" || same=DIFFERENT
      bytes=$(stat -c %s "$work/n.hevc")
      psnr=$(psnr_y "$work/n.hevc" "$clip" "$size" "$frames")
      curve="$curve $bytes $psnr"
      tot_old=$(echo "$tot_old + $to" | bc -l) tot_new=$(echo "$tot_new + $tn" | bc -l)
      printf "%-10s %-10s %3s %8.2f %8.2f %6.2f %8s %7s %9s\n" "$preset" "$size" "$qp" "$to" "$tn" \
        "$(echo "$to / $tn" | bc -l)" "$bytes" "$psnr" "$same"
    done
    T[$preset,$size]="$tot_old $tot_new $frames" C[$preset,$size]=$curve
    if [ $have_x265 = 1 ] && [ -z "${T[x265medium,$size,$frames]:-}" ]; then
      for xp in medium ultrafast; do
        tx=0 xc=""
        for qp in "${qps[@]}"; do
          t=""
          for ((r = 0; r < runs; r++)); do
            t=$(min "$t" "$(secs x265 --preset $xp --qp "$qp" --pools none --frame-threads 1 --no-wpp \
              --input-res "$size" --fps 30 --frames "$frames" --input "$clip" -o "$work/x.hevc")")
          done
          tx=$(echo "$tx + $t" | bc -l)
          xc="$xc $(stat -c %s "$work/x.hevc") $(psnr_y "$work/x.hevc" "$clip" "$size" "$frames")"
          printf "%-10s %-10s %3s %8s %8.2f %6s %8s\n" "x265-$xp" "$size" "$qp" - "$t" - \
            "$(stat -c %s "$work/x.hevc")"
        done
        T[x265$xp,$size,$frames]=$tx C[x265$xp,$size,$frames]=$xc
      done
    fi
  done
done

echo
echo "Sums over the QPs ${qps[*]} (${TIMER:-cpu} seconds, minimum of $runs runs each); x265 single-threaded"
printf "%-10s %-10s %6s %8s %8s %7s %10s %13s %10s %13s\n" preset size frames "old s" "new s" \
  speedup "vs medium" "vs ultrafast" "BD medium" "BD ultrafast"
for size in "${sizes[@]}"; do
  for preset in "${presets[@]}"; do
    read -r o n f <<< "${T[$preset,$size]}"
    m=- u=- bm=- bu=-
    if [ $have_x265 = 1 ]; then
      m=$(printf "%.2fx" "$(echo "${T[x265medium,$size,$f]} / $n" | bc -l)")
      u=$(printf "%.2fx" "$(echo "${T[x265ultrafast,$size,$f]} / $n" | bc -l)")
      bm=$(bd_rate "${C[x265medium,$size,$f]}" "${C[$preset,$size]}")
      bu=$(bd_rate "${C[x265ultrafast,$size,$f]}" "${C[$preset,$size]}")
    fi
    printf "%-10s %-10s %6s %8.2f %8.2f %6.2fx %10s %13s %10s %13s\n" "$preset" "$size" "$f" "$o" "$n" \
      "$(echo "$o / $n" | bc -l)" "$m" "$u" "$bm" "$bu"
  done
done
echo "(vs x265: the new binary's speed relative to x265's, above 1 faster; BD: the new binary's"
echo " BD-rate against x265, negative fewer bits at equal PSNR-Y)"
