#!/usr/bin/env bash
# All-intra benchmark: encoding speed (frames per second of tolvcli), stream
# size and PSNR-Y of the decoded stream (FFmpeg decodes it and compares it with
# the source), on a real clip of the shared media and on a generated 1280x720
# clip, at the default preset and at "quality=0". Every picture is an I picture
# ("ref=0"); "quality=25" is the preset an empty parameter string applies.
#
# usage: bench/intra_bench.sh [tolvcli] [media dir] [frames of the 720p clip]
set -u
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../build/tolvcli}
media=${2:-$here/../../shared/media}
frames720=${3:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[ -x "$cli" ] || { echo "no tolvcli at $cli"; exit 1; }

clips=()
real=$media/CiscoVT2people_320x192_12fps.yuv
if [ -f "$real" ]; then
  n=$(( $(stat -c %s "$real") / (320 * 192 * 3 / 2) ))
  clips+=("CiscoVT2people|$real|320x192|$n")
else
  echo "skipping the real clip: $real not present"
fi
gen=$work/gen720.yuv
ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=30" -f lavfi \
  -i "mandelbrot=size=1280x720:rate=30" -filter_complex "blend=all_mode=average,noise=alls=6:allf=t" \
  -frames:v "$frames720" -pix_fmt yuv420p -f rawvideo "$gen" || { echo "cannot generate the clip"; exit 1; }
clips+=("generated-720p|$gen|1280x720|$frames720")

presets=("default|quality=25 ref=0" "quality=0|quality=0 ref=0")

printf '%-16s %-10s %7s %8s %10s %10s %8s\n' clip preset frames fps bytes kbit/frame PSNR-Y
for c in "${clips[@]}"; do
  IFS='|' read -r name src size frames <<< "$c"
  for p in "${presets[@]}"; do
    IFS='|' read -r pname params <<< "$p"
    t0=$(date +%s.%N)
    if ! "$cli" -w "$size" -c "$frames" -p "$params" "$src" "$work/s.hevc" > "$work/cli.out" 2>&1; then
      echo "tolvcli failed on $name $pname:"; cat "$work/cli.out"; exit 1
    fi
    t1=$(date +%s.%N)
    bytes=$(stat -c %s "$work/s.hevc")
    psnr=$(ffmpeg -hide_banner -i "$work/s.hevc" -s "$size" -pix_fmt yuv420p -f rawvideo -i "$src" \
             -frames:v "$frames" -lavfi "[0:v][1:v]psnr" -fps_mode passthrough -f null - 2>&1 |
           sed -n 's/.*PSNR y:\([0-9.inf]*\).*/\1/p' | tail -1)
    awk -v n="$name" -v p="$pname" -v f="$frames" -v t0="$t0" -v t1="$t1" -v b="$bytes" -v q="$psnr" \
      'BEGIN { printf "%-16s %-10s %7d %8.2f %10d %10.1f %8s\n", n, p, f, f / (t1 - t0), b, b * 8 / 1000 / f, q }'
  done
done
