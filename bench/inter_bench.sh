#!/usr/bin/env bash
# Compression and speed of inter coding: each clip at four QPs with the
# given presets, against all-intra coding ("ref=0") at the same QPs and, where
# Debian's x265 command is installed, against x265 --preset medium and
# --preset ultrafast at the same QPs, single-threaded. Prints per run the
# frames per second, bytes and PSNR-Y of the decoded stream (FFmpeg decodes it
# and compares it with the source), then per preset the BD-rate (Bjontegaard
# delta rate, cubic fit of log rate over PSNR-Y; negative is fewer bits at
# equal PSNR-Y) against all-intra and x265, and the speed ratio against x265
# (mean frames per second over the QPs; above 1 is faster). Every preset after
# the first is also compared with the first one (BD-rate and speed ratio), so
# "quality=25 quality=40 quality=50" shows what the HM-style search and the
# deeper analysis of the presets 26 to 50 gain over preset 25.
#
# usage: bench/inter_bench.sh [tolvcli] [media dir] [frames] [preset ...]
#   presets default to "quality=0", "quality=25" (what an empty string
#   applies) and "quality=50"
set -u
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../build/tolvcli}
media=${2:-$here/../../shared/media}
frames=${3:-60}
shift 3 2>/dev/null || shift $#
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=("quality=0" "quality=25" "quality=50")
x265=$(command -v x265 || true)
qps=(22 27 32 37)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -x "$cli" ] || { echo "no tolvcli at $cli"; exit 1; }

# name|file given to tolvcli|raw source for the PSNR|WxH|-w or not
clips=()
mr2=$media/MR2_TANDBERG_E.264
if [ -f "$mr2" ]; then
  ffmpeg -v error -y -i "$mr2" -frames:v "$frames" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$work/mr2.yuv"
  clips+=("MR2_TANDBERG_E|$mr2|$work/mr2.yuv|176x144|decoded")
fi
cisco=$media/CiscoVT2people_320x192_12fps.yuv
# a raw clip is looped by tolvcli: its PSNR is measured over its own frames
if [ -f "$cisco" ] && [ "$frames" -gt 9 ]; then
  for i in $(seq $(( (frames + 8) / 9 ))); do cat "$cisco"; done | head -c $(( frames * 320 * 192 * 3 / 2 )) > "$work/cisco.yuv"
  clips+=("CiscoVT2people|$work/cisco.yuv|$work/cisco.yuv|320x192|raw")
elif [ -f "$cisco" ]; then
  clips+=("CiscoVT2people|$cisco|$cisco|320x192|raw")
fi
[ ${#clips[@]} -gt 0 ] || { echo "no clips in $media"; exit 1; }

# bd_rate "r1 p1 r2 p2 ..." "r1 p1 ...": BD-rate of the second curve against the first, percent
bd_rate() { python3 "$here/bd_rate.py" "$1" "$2"; }

# psnr_y stream raw WxH: decode to raw pictures first (both inputs of the
# comparison then pair up by position, whatever the stream's timestamps)
psnr_y() {
  ffmpeg -v error -y -i "$1" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$work/dec.yuv" || return 1
  ffmpeg -hide_banner -s "$3" -pix_fmt yuv420p -f rawvideo -i "$work/dec.yuv" \
    -s "$3" -pix_fmt yuv420p -f rawvideo -i "$2" -frames:v "$frames" -lavfi "[0:v][1:v]psnr" -f null - 2>&1 |
    sed -n 's/.*PSNR y:\([0-9.inf]*\).*/\1/p' | tail -1
}

run() {  # clip fields, parameters -> "fps bytes psnr"
  local name=$1 file=$2 raw=$3 size=$4 kind=$5 params=$6 opt=()
  [ "$kind" = raw ] && opt=(-w "$size")
  local t0 t1
  t0=$(date +%s.%N)
  "$cli" "${opt[@]}" -c "$frames" -p "$params" "$file" "$work/s.hevc" > "$work/cli.out" 2>&1 ||
    { echo "tolvcli failed on $name with \"$params\":" >&2; cat "$work/cli.out" >&2; exit 1; }
  t1=$(date +%s.%N)
  local bytes psnr
  bytes=$(stat -c %s "$work/s.hevc")
  psnr=$(psnr_y "$work/s.hevc" "$raw" "$size")
  awk -v f="$frames" -v t0="$t0" -v t1="$t1" -v b="$bytes" -v q="$psnr" \
    'BEGIN { printf "%.2f %d %s\n", f / (t1 - t0), b, q }'
}

run_x265() {  # raw source, WxH, preset, QP -> "fps bytes psnr"
  local raw=$1 size=$2 preset=$3 q=$4 t0 t1 bytes psnr
  t0=$(date +%s.%N)
  "$x265" --input "$raw" --input-res "$size" --fps 30 --frames "$frames" --qp "$q" --preset "$preset" \
    --pools none --frame-threads 1 --no-wpp -o "$work/x.hevc" > "$work/x265.out" 2>&1 ||
    { echo "x265 failed:" >&2; cat "$work/x265.out" >&2; exit 1; }
  t1=$(date +%s.%N)
  bytes=$(stat -c %s "$work/x.hevc")
  psnr=$(psnr_y "$work/x.hevc" "$raw" "$size")
  awk -v f="$frames" -v t0="$t0" -v t1="$t1" -v b="$bytes" -v q="$psnr" \
    'BEGIN { printf "%.2f %d %s\n", f / (t1 - t0), b, q }'
}

mean() { awk '{ s = 0; for (i = 1; i <= NF; i++) s += $i; printf "%.2f", s / NF }' <<< "$1"; }

printf '%-15s %-24s %4s %8s %9s %8s\n' clip parameters QP fps bytes PSNR-Y
summary=()
for c in "${clips[@]}"; do
  IFS='|' read -r name file raw size kind <<< "$c"
  declare -A curve=() speed=()
  if [ -n "$x265" ]; then
    for xp in medium ultrafast; do
      for q in "${qps[@]}"; do
        read -r fps bytes psnr <<< "$(run_x265 "$raw" "$size" "$xp" "$q")"
        printf '%-15s %-24s %4d %8.2f %9d %8s\n' "$name" "x265 --preset $xp" "$q" "$fps" "$bytes" "$psnr"
        curve[x265_$xp]="${curve[x265_$xp]:-} $bytes $psnr"
        speed[x265_$xp]="${speed[x265_$xp]:-} $fps"
      done
    done
  fi
  base_curve="" base_fps=""
  for p in "${presets[@]}"; do
    intra="" inter="" fpss=""
    for q in "${qps[@]}"; do
      for mode in intra inter; do
        params="$p qp=$q"
        [ $mode = intra ] && params="$params ref=0"
        read -r fps bytes psnr <<< "$(run "$name" "$file" "$raw" "$size" "$kind" "$params")"
        printf '%-15s %-24s %4d %8.2f %9d %8s\n' "$name" "$params" "$q" "$fps" "$bytes" "$psnr"
        if [ $mode = intra ]; then intra="$intra $bytes $psnr"; else inter="$inter $bytes $psnr" fpss="$fpss $fps"; fi
      done
    done
    line=$(printf '%-15s %-11s %6s fps; BD-rate vs all-intra %s' "$name" "$p" "$(mean "$fpss")" "$(bd_rate "$intra" "$inter")")
    if [ -n "$x265" ]; then
      for xp in medium ultrafast; do
        ratio=$(awk -v a="$(mean "$fpss")" -v b="$(mean "${speed[x265_$xp]}")" 'BEGIN { printf "%.2f", a / b }')
        line="$line; vs x265 $xp: BD-rate $(bd_rate "${curve[x265_$xp]}" "$inter"), speed x$ratio"
      done
    fi
    if [ -z "$base_curve" ]; then
      base_curve=$inter base_fps=$(mean "$fpss")
    else
      ratio=$(awk -v a="$(mean "$fpss")" -v b="$base_fps" 'BEGIN { printf "%.2f", a / b }')
      line="$line; vs ${presets[0]}: BD-rate $(bd_rate "$base_curve" "$inter"), speed x$ratio"
    fi
    summary+=("$line")
  done
  unset curve speed
done
echo
printf '%s\n' "${summary[@]}"
