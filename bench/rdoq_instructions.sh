#!/usr/bin/env bash
# What "rdoq=1" costs in processor work, counted in instructions by
# valgrind's callgrind: repeatable whatever else the machine is doing, where
# processor times on a shared machine vary by tens of percent. Encodes
# generated clips (FFmpeg's moving test pattern and a zooming Mandelbrot set)
# through the library-interface tool lib_encode (tolvcli's FFmpeg start-up
# uses an instruction valgrind does not know) at QP 32 with "rdoq=0" and
# "rdoq=1" on top of each preset, and prints the instructions of "rdoq=0" and
# what "rdoq=1" adds.
#
# usage: bench/rdoq_instructions.sh [lib_encode] [frames] [presets]
#   lib_encode: default build/tests/lib_encode; frames: default 3;
#   presets: comma-separated, default "quality=0,quality=25,quality=40"
set -u
here=$(cd "$(dirname "$0")" && pwd)
enc=${1:-$here/../build/tests/lib_encode}
frames=${2:-3}
IFS=',' read -r -a presets <<< "${3:-quality=0,quality=25,quality=40}"
[ -x "$enc" ] || { echo "no lib_encode at $enc"; exit 1; }
command -v valgrind > /dev/null || { echo "valgrind is needed"; exit 1; }
command -v ffmpeg > /dev/null || { echo "ffmpeg is needed"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -v error -y -f lavfi -i "testsrc2=size=352x288:rate=30" -frames:v "$frames" \
  -f rawvideo -pix_fmt yuv420p "$work/testsrc2.yuv"
ffmpeg -v error -y -f lavfi -i "mandelbrot=size=320x240:rate=25" -frames:v "$frames" \
  -f rawvideo -pix_fmt yuv420p "$work/mandelbrot.yuv"

count() {  # clip size params -> instructions; nothing when the encoder fails
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$enc" -w "$2" -c "$frames" -p "$3 qp=32" \
    "$work/$1.yuv" "$work/s.hevc" > "$work/vg.out" 2>&1 || return 0
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/vg.out"
}

echo '| clip | preset | "rdoq=0" (millions of instructions) | "rdoq=1" adds |'
echo '|---|---|---|---|'
for c in "testsrc2 352x288" "mandelbrot 320x240"; do
  read -r name size <<< "$c"
  for p in "${presets[@]}"; do
    a=$(count "$name" "$size" "$p rdoq=0")
    b=$(count "$name" "$size" "$p rdoq=1")
    [ -n "$a" ] && [ -n "$b" ] || { echo "lib_encode failed on $name with \"$p\""; exit 1; }
    awk -v n="$name" -v p="$p" -v a="$a" -v b="$b" \
      'BEGIN { printf "| %s | %s | %.0f | %+.0f%% |\n", n, p, a / 1e6, (b / a - 1) * 100 }'
  done
done
