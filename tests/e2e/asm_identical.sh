#!/usr/bin/env bash
# Encodes one clip with and without -a (the AVX2 kernels off) and requires
# byte-identical streams.
#
# usage: asm_identical.sh <tolvcli> <workdir> <media dir> <clip> <WxH> <frames> <params>
#   clip: "media:<file>" (raw 4:2:0 in the media dir) or "gen:<lavfi source>"
set -u
cli=$1 work=$2 media=$3 clip=$4 size=$5 frames=$6 params=$7
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
case "$clip" in
  media:*)
    src="$media/${clip#media:}"
    [ -f "$src" ] || { echo "skipped: $src not present"; exit 77; } ;;
  gen:*)
    src=input.yuv
    ffmpeg -v error -y -f lavfi -i "${clip#gen:}=size=${size}:rate=30" -frames:v "$frames" \
      -pix_fmt yuv420p -f rawvideo "$src" || { echo "cannot generate clip"; exit 1; } ;;
  *) echo "bad clip $clip"; exit 1 ;;
esac
p=()
[ "$params" = "-" ] || p=(-p "$params")
"$cli" -n -w "$size" -c "$frames" "${p[@]}" "$src" asm.hevc > asm.out 2>&1 ||
  { echo "tolvcli failed:"; cat asm.out; exit 1; }
"$cli" -n -a -w "$size" -c "$frames" "${p[@]}" "$src" portable.hevc > portable.out 2>&1 ||
  { echo "tolvcli -a failed:"; cat portable.out; exit 1; }
cmp asm.hevc portable.hevc || { echo "streams differ with and without -a"; exit 1; }
echo "identical: $(stat -c %s asm.hevc) bytes"
