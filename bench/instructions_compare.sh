#!/usr/bin/env bash
# Instructions executed by two builds of the encoder on the same encodes,
# counted by valgrind's callgrind: repeatable whatever else the machine is
# doing, where processor times on a shared machine vary by tens of percent.
# Runs the library-interface tool lib_encode of both trees (tolvcli's FFmpeg
# start-up uses an instruction valgrind does not know) at the default preset
# ("quality=25"), "quality=0" and "quality=40" and a few QPs on 1280x720 and
# 1920x1080 camera-like content (bench/camera_clip.sh), a few pictures each,
# and prints a markdown table of the instructions of both, their ratio (old
# over new, above 1 fewer instructions) and whether the streams are the
# same, then the sums over the QPs. The counts run as parallel jobs (valgrind
# is single-threaded; the counts do not depend on the load).
#
# usage: bench/instructions_compare.sh <old lib_encode> <new lib_encode> [frames] [sizes] [presets]
#   frames default to 2 (FRAMES_Q40, default the same, for quality=40); sizes
#   to "1280x720 1920x1080"; presets to "quality=25 quality=0 quality=40";
#   QPS (default "27 37") the QPs, JOBS (default 3) the parallel counts, MEDIA
#   the clip folder. At the defaults it takes some 30 minutes with 3 jobs
#   (quality=40 at 1080p is most of it), a valgrind run being some 50 times
#   slower than the encode.
set -u
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { sed -n '2,20p' "$0"; exit 2; }
old=$(realpath "$1") new=$(realpath "$2")
frames=${3:-2} frames_q40=${FRAMES_Q40:-${3:-2}}
read -r -a sizes <<< "${4:-1280x720 1920x1080}"
read -r -a presets <<< "${5:-quality=25 quality=0 quality=40}"
read -r -a qps <<< "${QPS:-27 37}"
jobs=${JOBS:-3}
for b in "$old" "$new"; do [ -x "$b" ] || { echo "not a program: $b"; exit 1; }; done
command -v valgrind > /dev/null || { echo "valgrind is needed"; exit 1; }
command -v ffmpeg > /dev/null || { echo "ffmpeg is needed"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
start=$(date +%s)

nframes() { if [ "$1" = quality=40 ]; then echo "$frames_q40"; else echo "$frames"; fi; }
for size in "${sizes[@]}"; do
  n=$frames
  [ "$frames_q40" -gt "$n" ] && n=$frames_q40
  "$here/camera_clip.sh" "$size" "$n" "$work/clip_$size.yuv" || exit 1
done

# count which size frames params: instructions into $work/<which>_<key>.n,
# the stream into $work/<which>_<key>.hevc
count() {
  local which=$1 size=$2 f=$3 params=$4 key=$5 enc
  enc=$old
  [ "$which" = new ] && enc=$new
  if valgrind --tool=callgrind --callgrind-out-file=/dev/null "$enc" -w "$size" -c "$f" -p "$params" \
      "$work/clip_$size.yuv" "$work/${which}_$key.hevc" > "$work/${which}_$key.log" 2>&1; then
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/${which}_$key.log" > "$work/${which}_$key.n"
  else
    echo "lib_encode ($which) failed with \"$params\" on $size:" >&2
    tail -5 "$work/${which}_$key.log" >&2
  fi
}

# the jobs, longest first (samples times pictures times a preset weight) so
# that the pool ends together
list=()
for size in "${sizes[@]}"; do
  for preset in "${presets[@]}"; do
    f=$(nframes "$preset")
    for qp in "${qps[@]}"; do
      wgt=1
      case $preset in quality=40) wgt=10 ;; quality=0) wgt=0.15 ;; esac
      cost=$(echo "${size%x*} * ${size#*x} * $f * $wgt" | bc -l)
      for which in old new; do
        list+=("$cost|$which|$size|$f|$preset qp=$qp|${preset}_${size}_$qp")
      done
    done
  done
done
mapfile -t list < <(printf '%s\n' "${list[@]}" | sort -t'|' -k1,1gr)
echo "counting ${#list[@]} encodes, $jobs at a time; load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done_n=0
for j in "${list[@]}"; do
  IFS='|' read -r _ which size f params key <<< "$j"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  count "$which" "$size" "$f" "$params" "${key// /_}" &
done
wait

echo "old: $old ($(sha1sum < "$old" | cut -c1-12)), new: $new ($(sha1sum < "$new" | cut -c1-12))"
echo
echo "| preset | size | pictures | QP | old (M instructions) | new (M instructions) | old / new | stream |"
echo "|---|---|---|---|---|---|---|---|"
fail=0
declare -A SO SN
for size in "${sizes[@]}"; do
  for preset in "${presets[@]}"; do
    f=$(nframes "$preset")
    for qp in "${qps[@]}"; do
      key=${preset}_${size}_$qp
      a=$(cat "$work/old_$key.n" 2> /dev/null) b=$(cat "$work/new_$key.n" 2> /dev/null)
      if [ -z "$a" ] || [ -z "$b" ]; then
        echo "| $preset | $size | $f | $qp | ${a:-failed} | ${b:-failed} | - | - |"
        fail=1
        continue
      fi
      same=identical
      cmp -s "$work/old_$key.hevc" "$work/new_$key.hevc" || same=DIFFERENT
      SO[$preset,$size]=$(( ${SO[$preset,$size]:-0} + a )) SN[$preset,$size]=$(( ${SN[$preset,$size]:-0} + b ))
      awk -v p="$preset" -v s="$size" -v f="$f" -v q="$qp" -v a="$a" -v b="$b" -v d="$same" \
        'BEGIN { printf "| %s | %s | %d | %d | %.0f | %.0f | %.3f | %s |\n", p, s, f, q, a / 1e6, b / 1e6, a / b, d }'
    done
  done
done
echo
echo "Sums over the QPs ${qps[*]}:"
echo
echo "| preset | size | pictures | old (M instructions) | new (M instructions) | old / new |"
echo "|---|---|---|---|---|---|"
for size in "${sizes[@]}"; do
  for preset in "${presets[@]}"; do
    [ -n "${SO[$preset,$size]:-}" ] || continue
    awk -v p="$preset" -v s="$size" -v f="$(nframes "$preset")" -v a="${SO[$preset,$size]}" -v b="${SN[$preset,$size]}" \
      'BEGIN { printf "| %s | %s | %d | %.0f | %.0f | %.3f |\n", p, s, f, a / 1e6, b / 1e6, a / b }'
  done
done
echo
echo "($(( ($(date +%s) - start) / 60 )) minutes; load average at the end $(cut -d' ' -f1-3 /proc/loadavg))"
exit $fail
