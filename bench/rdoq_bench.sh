#!/usr/bin/env bash
# Rate-distortion-optimised quantisation, alone and with sign hiding, against
# the plain quantiser: each clip at four QPs with "rdoq=0", "rdoq=1" and
# "rdoq=1 sign-hiding=1" on top of each given preset. The clips are the shared
# camera clips found in the media folder and two generated ones with motion
# (FFmpeg's moving test pattern and a zooming Mandelbrot set). Prints per run
# the encoding speed (frames per processor second of tolvcli), bytes, PSNR-Y
# and PSNR-YUV of the decoded stream (FFmpeg decodes it and compares it with
# the source; PSNR-YUV = (6 PSNR-Y + PSNR-U + PSNR-V) / 8), then a table per
# clip and preset: the BD-rate (Bjontegaard delta rate, cubic fit of log rate
# over PSNR; negative is fewer bits at equal PSNR) of "rdoq=1" against
# "rdoq=0" and of "rdoq=1 sign-hiding=1" against "rdoq=1" (what sign hiding
# adds), each on PSNR-Y and on PSNR-YUV, and the processor time "rdoq=1" adds.
# PSNR-Y alone does not see chroma: a change that moves bits between luma and
# chroma shows on it as a gain or a loss that PSNR-YUV weighs back.
#
# usage: bench/rdoq_bench.sh [tolvcli] [media dir] [frames] [presets] [runs] [clips]
#   presets: comma-separated, default
#   "quality=0,quality=10,quality=25,quality=40,quality=50"; each encode is
#   timed over the given number of runs (default 1, the least time counts);
#   clips: comma-separated names to run (e.g. "MR2_TANDBERG_E,testsrc2"), default all;
#   a clip with fewer pictures than frames is left out with a note
set -u
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../build/tolvcli}
media=${2:-$here/../../shared/media}
frames=${3:-9}
IFS=',' read -r -a presets <<< "${4:-quality=0,quality=10,quality=25,quality=40,quality=50}"
reps=${5:-1}
only=${6:-}
qps=(22 27 32 37)
modes=("rdoq=0" "rdoq=1" "rdoq=1 sign-hiding=1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -x "$cli" ] || { echo "no tolvcli at $cli"; exit 1; }
command -v ffmpeg > /dev/null || { echo "ffmpeg is needed"; exit 1; }

# name|file given to tolvcli|raw source for the PSNR|WxH|raw or decoded
clips=()
# long_enough raw WxH label: whether the raw 4:2:0 file holds $frames pictures;
# tolvcli would loop a shorter one while the PSNR covers only its pictures
long_enough() {
  local w=${2%x*} h=${2#*x} n
  n=$(( $(stat -c %s "$1") / (w * h * 3 / 2) ))
  [ "$n" -ge "$frames" ] && return 0
  echo "$3 has only $n frames: left out"
  return 1
}
cisco=$media/CiscoVT2people_320x192_12fps.yuv
if [ -f "$cisco" ] && long_enough "$cisco" 320x192 "$cisco"; then
  clips+=("CiscoVT2people|$cisco|$cisco|320x192|raw")
fi
for c in "MR2_TANDBERG_E.264|176x144" "Cisco_Men_whisper_640x320_CABAC_Bframe_9.264|640x320"; do
  IFS='|' read -r f size <<< "$c"
  [ -f "$media/$f" ] || continue
  # tolvcli decodes the clip itself; FFmpeg's decode is the PSNR reference
  ffmpeg -v error -y -i "$media/$f" -frames:v "$frames" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$work/$f.yuv"
  long_enough "$work/$f.yuv" "$size" "$media/$f" || continue
  clips+=("${f%%.264}|$media/$f|$work/$f.yuv|$size|decoded")
done
[ ${#clips[@]} -gt 0 ] || echo "no clips in $media: generated content only"
# generated content with motion, made raw so that both sides read the same pictures
ffmpeg -v error -y -f lavfi -i "testsrc2=size=352x288:rate=30" -frames:v "$frames" \
  -f rawvideo -pix_fmt yuv420p "$work/testsrc2.yuv"
clips+=("testsrc2|$work/testsrc2.yuv|$work/testsrc2.yuv|352x288|raw")
ffmpeg -v error -y -f lavfi -i "mandelbrot=size=320x240:rate=25" -frames:v "$frames" \
  -f rawvideo -pix_fmt yuv420p "$work/mandelbrot.yuv"
clips+=("mandelbrot|$work/mandelbrot.yuv|$work/mandelbrot.yuv|320x240|raw")

# bd_rate "r1 p1 r2 p2 ..." "r1 p1 ...": BD-rate of the second curve against the first, percent
bd_rate() { python3 "$here/bd_rate.py" "$1" "$2"; }

run() {  # clip fields, parameters -> "seconds bytes psnr-y psnr-yuv"
  local name=$1 file=$2 raw=$3 size=$4 kind=$5 params=$6 opt=()
  [ "$kind" = raw ] && opt=(-w "$size")
  # processor time (user + system) of tolvcli, the least of $reps runs: steadier
  # than wall time on a shared machine
  local TIMEFORMAT='%U %S' cpu best="" k
  for ((k = 0; k < reps; k++)); do
    cpu=$( { time "$cli" "${opt[@]}" -c "$frames" -p "$params" "$file" "$work/s.hevc" > "$work/cli.out" 2>&1; } 2>&1 ) ||
      { echo "tolvcli failed on $name with \"$params\":" >&2; cat "$work/cli.out" >&2; exit 1; }
    best=$(awk -v c="$cpu" -v b="$best" 'BEGIN { split(c, t, " "); s = t[1] + t[2]; print (b == "" || s < b) ? s : b }')
  done
  local bytes psnr
  bytes=$(stat -c %s "$work/s.hevc")
  # Decoded to raw pictures first, every picture kept: both inputs of the
  # comparison then pair up by position, whatever the stream's timestamps.
  ffmpeg -v error -y -i "$work/s.hevc" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$work/dec.yuv" ||
    { echo "ffmpeg cannot decode the stream of $name with \"$params\"" >&2; exit 1; }
  # "y u v" of the last (summary) line
  psnr=$(ffmpeg -hide_banner -s "$size" -pix_fmt yuv420p -f rawvideo -i "$work/dec.yuv" \
           -s "$size" -pix_fmt yuv420p -f rawvideo -i "$raw" \
           -frames:v "$frames" -lavfi "[0:v][1:v]psnr" -f null - 2>&1 |
         sed -n 's/.*PSNR y:\([0-9.inf]*\) u:\([0-9.inf]*\) v:\([0-9.inf]*\).*/\1 \2 \3/p' | tail -1)
  awk -v c="$best" -v b="$bytes" -v q="$psnr" \
    'BEGIN { split(q, p, " "); printf "%.3f %d %s %.6f\n", c, b, p[1], (6 * p[1] + p[2] + p[3]) / 8 }'
}

printf '%-28s %-12s %-22s %4s %8s %9s %10s %10s\n' clip preset mode QP fps bytes PSNR-Y PSNR-YUV
table=()
for c in "${clips[@]}"; do
  IFS='|' read -r name file raw size kind <<< "$c"
  [ -z "$only" ] || [[ ",$only," == *",$name,"* ]] || continue
  for preset in "${presets[@]}"; do
    curves=() yuv_curves=() times=()
    for m in "${modes[@]}"; do
      curve="" yuv_curve="" total=0
      for q in "${qps[@]}"; do
        read -r secs bytes psnr psnr_yuv <<< "$(run "$name" "$file" "$raw" "$size" "$kind" "$preset $m qp=$q")"
        awk -v n="$name" -v s0="$preset" -v m="$m" -v q="$q" -v f="$frames" -v s="$secs" -v b="$bytes" -v p="$psnr" \
          -v pc="$psnr_yuv" 'BEGIN { printf "%-28s %-12s %-22s %4d %8.2f %9d %10s %10.4f\n", n, s0, m, q, f / s, b, p, pc }'
        curve="$curve $bytes $psnr"
        yuv_curve="$yuv_curve $bytes $psnr_yuv"
        total=$(awk -v a="$total" -v b="$secs" 'BEGIN { print a + b }')
      done
      curves+=("$curve") yuv_curves+=("$yuv_curve") times+=("$total")
    done
    table+=("$(printf '| %s | %s | %s | %s | %s | %s | %+.0f%% |' "$name" "$preset" \
      "$(bd_rate "${curves[0]}" "${curves[1]}")" "$(bd_rate "${yuv_curves[0]}" "${yuv_curves[1]}")" \
      "$(bd_rate "${curves[1]}" "${curves[2]}")" "$(bd_rate "${yuv_curves[1]}" "${yuv_curves[2]}")" \
      "$(awk -v a="${times[0]}" -v b="${times[1]}" 'BEGIN { print (b / a - 1) * 100 }')")")
  done
done
echo
echo '| clip | preset | rdoq=1 against rdoq=0, PSNR-Y | the same, PSNR-YUV | sign-hiding=1 on top of rdoq=1, PSNR-Y | the same, PSNR-YUV | processor time of rdoq=1 |'
echo '|---|---|---|---|---|---|---|'
printf '%s\n' "${table[@]}"
