#!/usr/bin/env bash
# Whole-encode speed of two tolvcli binaries side by side in one run, at the
# default preset ("quality=25", what an empty parameter string applies),
# "quality=0" and "quality=40", on 1280x720 and 1920x1080 camera-like content
# (bench/camera_clip.sh: a real clip scaled up and panned, blended with moving
# synthetic detail), on 8 and on 60 pictures, with Debian's x265 --preset
# medium and ultrafast single-threaded (--pools none --frame-threads 1
# --no-wpp) at the same QPs as yardsticks. The old binary, the new one and the
# two x265 presets take turns on every QP and run, and each time is the
# minimum over the runs (the machine is shared). Prints per preset, size,
# picture count and QP the seconds of both binaries, the ratio of the minima
# and the median of the ratios of each turn, then the sums over the QPs with
# the new binary's speed relative to x265 and BD-rates (PSNR-Y) against x265
# and against the old binary, negative being fewer bits at equal PSNR-Y.
# Times are processor seconds (see secs below). The load average of the
# machine is printed at the start, after each preset and at the end: a ratio
# between two different encoders shrinks on a loaded machine.
#
# usage: bench/speed_compare.sh <old tolvcli> <new tolvcli> [runs] [sizes] [presets]
#   runs default to 3; sizes to "1280x720 1920x1080"; presets to "quality=25
#   quality=0 quality=40"; FRAMES (default "8 60") the picture counts per
#   encode, FRAMES_Q40 (default "2": that preset is slow) those of quality=40,
#   QPS (default "22 27 32 37") the QPs, MEDIA the clip folder (default
#   ../shared/media next to the repository), X265=0 leaves x265 out, TIMER=wall
#   takes wall time. At the defaults it takes some 1.5 hours on an idle machine
set -u
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { sed -n '2,25p' "$0"; exit 2; }
old=$(realpath "$1") new=$(realpath "$2")
runs=${3:-3}
read -r -a sizes <<< "${4:-1280x720 1920x1080}"
read -r -a presets <<< "${5:-quality=25 quality=0 quality=40}"
read -r -a qps <<< "${QPS:-22 27 32 37}"
read -r -a frames_default <<< "${FRAMES:-8 60}"
read -r -a frames_q40 <<< "${FRAMES_Q40:-2}"
media=${MEDIA:-$here/../../shared/media}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
have_x265=0
[ "${X265:-1}" != 0 ] && command -v x265 > /dev/null && have_x265=1
for b in "$old" "$new"; do [ -x "$b" ] || { echo "not a program: $b"; exit 1; }; done

loads=()
load() {  # label: prints and keeps the load average
  local l
  l=$(cat /proc/loadavg)
  loads+=("${l%% *}")
  echo "load average ($1): $l ($(nproc) processors)"
}

# psnr_y stream raw WxH frames: decode to raw pictures first (both inputs of
# the comparison then pair up by position, whatever the stream's timestamps;
# passthrough keeps FFmpeg from dropping or repeating any) and require all of
# them; prints nothing on a failure
psnr_y() {
  local w=${3%x*} h=${3#*x}
  ffmpeg -v error -y -i "$1" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$work/dec.yuv" || return 1
  [ "$(stat -c %s "$work/dec.yuv")" = $((w * h * 3 / 2 * $4)) ] ||
    { echo "$1 decodes to $(($(stat -c %s "$work/dec.yuv") / (w * h * 3 / 2))) pictures, not $4" >&2; return 1; }
  ffmpeg -hide_banner -s "$3" -pix_fmt yuv420p -f rawvideo -i "$work/dec.yuv" \
    -s "$3" -pix_fmt yuv420p -f rawvideo -i "$2" -frames:v "$4" -lavfi "[0:v][1:v]psnr" \
    -fps_mode passthrough -f null - 2>&1 |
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
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
bd_rate() { python3 "$here/bd_rate.py" "$1" "$2"; }

echo "old: $old ($(sha1sum < "$old" | cut -c1-12))"
echo "new: $new ($(sha1sum < "$new" | cut -c1-12))"
[ $have_x265 = 1 ] && echo "x265: $(x265 --version 2>&1 | sed -n 's/.*version //p' | head -1)"
load start
printf "%-14s %-10s %6s %3s %8s %8s %6s %6s %8s %7s %9s\n" preset size frames qp "old s" "new s" \
  ratio median bytes psnr-y stream
declare -A T C
for size in "${sizes[@]}"; do
  for preset in "${presets[@]}"; do
    counts=("${frames_default[@]}")
    [ "$preset" = quality=40 ] && counts=("${frames_q40[@]}")
    for frames in "${counts[@]}"; do
      clip=$work/clip_${size}_$frames.yuv
      [ -f "$clip" ] || MEDIA=$media "$here/camera_clip.sh" "$size" "$frames" "$clip" || exit 1
      # x265 runs in the turns of the first preset that meets this clip
      with_x265=0
      [ $have_x265 = 1 ] && [ -z "${T[x265medium,$size,$frames]:-}" ] && with_x265=1
      tot_old=0 tot_new=0 curve="" old_curve=""
      declare -A xt=() xc=()
      for qp in "${qps[@]}"; do
        to="" tn="" ratios=()
        declare -A xq=()
        for ((r = 0; r < runs; r++)); do
          a=$(secs "$old" -n -w "$size" -c "$frames" -p "$preset qp=$qp" "$clip" "$work/o.hevc")
          b=$(secs "$new" -n -w "$size" -c "$frames" -p "$preset qp=$qp" "$clip" "$work/n.hevc")
          to=$(min "$to" "$a") tn=$(min "$tn" "$b")
          ratios+=("$(echo "$a / $b" | bc -l)")
          if [ $with_x265 = 1 ]; then
            for xp in medium ultrafast; do
              xq[$xp]=$(min "${xq[$xp]:-}" "$(secs x265 --preset $xp --qp "$qp" \
                --pools none --frame-threads 1 --no-wpp --input-res "$size" --fps 30 --frames "$frames" \
                --input "$clip" -o "$work/x_$xp.hevc")")
            done
          fi
        done
        same=identical
        cmp -s "$work/o.hevc" "$work/n.hevc" || same=DIFFERENT
        bytes=$(stat -c %s "$work/n.hevc")
        psnr=$(psnr_y "$work/n.hevc" "$clip" "$size" "$frames")
        [ -n "$psnr" ] || { echo "no PSNR for the new binary's stream"; exit 1; }
        curve="$curve $bytes $psnr"
        if [ $same = identical ]; then
          old_curve="$old_curve $bytes $psnr"
        else
          old_curve="$old_curve $(stat -c %s "$work/o.hevc") $(psnr_y "$work/o.hevc" "$clip" "$size" "$frames")"
        fi
        tot_old=$(echo "$tot_old + $to" | bc -l) tot_new=$(echo "$tot_new + $tn" | bc -l)
        printf "%-14s %-10s %6s %3s %8.2f %8.2f %6.2f %6.2f %8s %7.3f %9s\n" "$preset" "$size" "$frames" "$qp" \
          "$to" "$tn" "$(echo "$to / $tn" | bc -l)" "$(median "${ratios[@]}")" "$bytes" "$psnr" "$same"
        if [ $with_x265 = 1 ]; then
          for xp in medium ultrafast; do
            xt[$xp]=$(echo "${xt[$xp]:-0} + ${xq[$xp]}" | bc -l)
            xb=$(stat -c %s "$work/x_$xp.hevc")
            xpsnr=$(psnr_y "$work/x_$xp.hevc" "$clip" "$size" "$frames")
            [ -n "$xpsnr" ] || { echo "no PSNR for x265's stream"; exit 1; }
            xc[$xp]="${xc[$xp]:-} $xb $xpsnr"
            printf "%-14s %-10s %6s %3s %8s %8.2f %6s %6s %8s %7.3f\n" "x265-$xp" "$size" "$frames" "$qp" - \
              "${xq[$xp]}" - - "$xb" "$xpsnr"
          done
        fi
      done
      if [ $with_x265 = 1 ]; then
        for xp in medium ultrafast; do
          T[x265$xp,$size,$frames]=${xt[$xp]} C[x265$xp,$size,$frames]=${xc[$xp]}
        done
      fi
      T[$preset,$size,$frames]="$tot_old $tot_new" C[$preset,$size,$frames]=$curve
      C[old,$preset,$size,$frames]=$old_curve
    done
    load "after $preset $size"
  done
done

echo
echo "Sums over the QPs ${qps[*]} (${TIMER:-cpu} seconds, minimum of $runs runs each); x265 single-threaded"
printf "%-10s %-10s %6s %8s %8s %7s %9s %12s %9s %12s %8s\n" preset size frames "old s" "new s" \
  speedup "vs medium" "vs ultrafast" "BD medium" "BD ultrafast" "BD old"
for size in "${sizes[@]}"; do
  for preset in "${presets[@]}"; do
    counts=("${frames_default[@]}")
    [ "$preset" = quality=40 ] && counts=("${frames_q40[@]}")
    for f in "${counts[@]}"; do
      read -r o n <<< "${T[$preset,$size,$f]}"
      m=- u=- bm=- bu=-
      if [ $have_x265 = 1 ]; then
        m=$(printf "%.2fx" "$(echo "${T[x265medium,$size,$f]} / $n" | bc -l)")
        u=$(printf "%.2fx" "$(echo "${T[x265ultrafast,$size,$f]} / $n" | bc -l)")
        bm=$(bd_rate "${C[x265medium,$size,$f]}" "${C[$preset,$size,$f]}")
        bu=$(bd_rate "${C[x265ultrafast,$size,$f]}" "${C[$preset,$size,$f]}")
      fi
      bo=$(bd_rate "${C[old,$preset,$size,$f]}" "${C[$preset,$size,$f]}")
      printf "%-10s %-10s %6s %8.2f %8.2f %6.2fx %9s %12s %9s %12s %8s\n" "$preset" "$size" "$f" "$o" "$n" \
        "$(echo "$o / $n" | bc -l)" "$m" "$u" "$bm" "$bu" "$bo"
    done
  done
done
echo "(speedup: old seconds over new; vs x265: the new binary's speed relative to x265's, above 1"
echo " faster; BD: the new binary's BD-rate against x265 and against the old binary, negative fewer"
echo " bits at equal PSNR-Y)"
load end
printf '%s\n' "${loads[@]}" | sort -g | awk '{ v[NR] = $1 } END { printf "1-minute load average over the run: %s to %s\n", v[1], v[NR] }'
