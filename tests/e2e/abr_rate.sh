#!/usr/bin/env bash
# Average-bit-rate control over a 60-frame clip must land within 15% of the
# target, and the stream must still decode.
# usage: abr_rate.sh <tolvcli> <workdir> <input or gen:<lavfi>:<WxH>> <kbit/s>
set -u
cli=$1 work=$2 input=$3 kbps=$4
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
case "$input" in
  gen:*)
    gen=${input#gen:}; src=${gen%%:*}; size=${gen#*:}
    ffmpeg -v error -y -f lavfi -i "$src=size=$size:rate=30" -frames:v 60 -pix_fmt yuv420p in.y4m || exit 1
    input=in.y4m ;;
  *) [ -f "$input" ] || { echo "skipped: $input not present"; exit 77; } ;;
esac
"$cli" -c 60 -p "rc=abr bitrate=$kbps fps=30" "$input" s.hevc > cli.out 2>&1 || { cat cli.out; exit 1; }
bytes=$(stat -c %s s.hevc)
got=$(( bytes * 8 * 30 / 60 / 1000 ))
lo=$(( kbps * 85 / 100 )) hi=$(( kbps * 115 / 100 ))
echo "target $kbps kbit/s, got $got kbit/s"
[ "$got" -ge "$lo" ] && [ "$got" -le "$hi" ] || { echo "outside $lo..$hi"; exit 1; }
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 s.hevc)
[ "$frames" = 60 ] || { echo "decoded $frames frames"; exit 1; }
cd / && rm -rf "$work"
