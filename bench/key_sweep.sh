#!/usr/bin/env bash
# Random-access sweep: GOP files (those of the repository and crafted ones:
# hierarchies with a key picture inside the group, coded from the last
# picture down, a 16-picture hierarchy whose first entry keeps two
# references, low-delay groups) and the B runs without a file, each with
# every key-frame type, a range of key-frame spacings and forced key or IDR
# pictures around the group boundaries. Every stream is decoded by the
# reference decoder (with "all" also by FFmpeg and libde265) and compared
# with the reconstruction dump. Prints one line per run (ok, refused, or
# what failed) into the result file, and the counts.
#
# usage: bench/key_sweep.sh <lib_encode> <result file> [all] [jobs]
#   TOLV_REF_DECODER: the reference decoder (default ../shared/tools/...)
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
[ $# -ge 2 ] || { sed -n '2,13p' "$0"; exit 2; }
lib=$(realpath "$1") out=$(realpath "$2") all3=${3:-} jobs=${4:-4}
hm=${TOLV_REF_DECODER:-$root/../shared/tools/hevc-ref-decoder/TAppDecoderStatic}
[ -x "$hm" ] || { echo "no reference decoder at $hm"; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/gops"
cp "$root"/examples/gop/*.txt "$root"/tests/e2e/gop/*.txt "$work/gops/"

# Crafted groups. entry <number> <type> <poc> <deltas...>
entry() {
  local n=$1 t=$2 p=$3; shift 3
  local active=$(( $# < 2 ? 1 : 2 ))
  echo "Frame$n: $t $p 1 0.5 0 0 0 $active $# $*"
}
{ entry 1 B 4 -4 -8; entry 2 B 2 -2 2; entry 3 B 1 -1 1; entry 4 B 3 -1 1
  entry 5 B 8 -4 -8; entry 6 B 6 -2 2; entry 7 B 5 -1 1; entry 8 B 7 -1 1; } > "$work/gops/key_inside_8.txt"
{ entry 1 B 8 -8 -16; for p in 7 6 5 4 3 2 1; do entry $(( 9 - p )) B $p -$p 1; done; } > "$work/gops/downwards_8.txt"
sed 's/^Frame1:  B 16 1 0.45 0 0 0 2 1 -16$/Frame1:  B 16 1 0.45 0 0 0 2 2 -16 -32/' \
  "$root/tests/e2e/gop/random_access_16.txt" > "$work/gops/random_access_16_two_refs.txt"
{ for p in 1 2 3 4; do entry $p P $p -1 -2 -5; done
  for p in 5 6 7 8; do entry $p B $p -1 -2 -5; done; } > "$work/gops/low_delay_8.txt"

clip=$work/clip.yuv
ffmpeg -v error -y -f lavfi -i "testsrc2=size=32x32:rate=30,scroll=h=0.03" -frames:v 60 -pix_fmt yuv420p \
  -f rawvideo "$clip" || exit 1

cases() {
  local g b n gp r frames t s f
  for g in "$work"/gops/*.txt plain0 plain2 plain3; do
    case $g in
      plain*) b=${g#plain} n=$(( ${g#plain} + 1 )) gp="bframes=$b ref=3" ;;
      *) n=$(grep -c '^Frame' "$g")
         r=$(grep '^Frame' "$g" | awk '{ if ($10 > m) m = $10 } END { print m < 2 ? 2 : m }')
         gp="bframes=$(( n - 1 )) ref=$r hm-gop=$g" ;;
    esac
    frames=$(( 2 * n + 6 )); [ $frames -lt 14 ] && frames=14
    for t in 0 1 2; do
      for s in 0 1 2 3 4 5 7 8 12 16 17; do
        for f in "" "-k 1" "-k 2" "-k $(( n - 1 ))" "-k $n" "-k $(( n + 1 ))" "-k $n,$(( n + 1 ))" \
                 "-k $(( 2 * n - 1 ))" "-k $(( 2 * n + 1 ))" "-i $(( n + 1 ))" "-i $(( n - 1 )) -k $(( 2 * n ))" \
                 "-k $(( n / 2 + 1 )),$(( n + 2 ))"; do
          echo "$frames|quality=0 qp=30 $gp key-frame-type=$t key-frame-spacing=$s|$f"
        done
      done
    done
  done
}

one() {
  local frames params forced d res
  IFS='|' read -r frames params forced <<< "$1"
  d=$(mktemp -d "$work/run.XXXXXX") && cd "$d" || return
  # shellcheck disable=SC2086
  if ! "$lib" $forced -w 32x32 -c "$frames" -p "$params yuv-dump=rec.yuv" "$clip" s.hevc > enc.log 2>&1; then
    if grep -q "Invalid GOP order" enc.log; then echo "refused|$1"; else echo "encoder failed: $(head -1 enc.log)|$1"; fi
    cd / && rm -rf "$d"; return
  fi
  res=ok
  # Two commands: the subshell waits for the decoder and keeps its abort quiet.
  if ! ( "$hm" -b s.hevc -o dhm.yuv -d 8 > hm.log 2>&1; exit $? ) 2> /dev/null; then
    res="reference decoder failed: $(grep -v '^POC' hm.log | tail -1 | sed 's/.*Assertion/Assertion/' | cut -c1-100)"
  elif ! cmp -s dhm.yuv rec.yuv; then
    res="reference decoder differs from the dump"
  fi
  if [ -n "$all3" ] && [ "$res" = ok ]; then
    { ffmpeg -v error -y -i s.hevc -fps_mode passthrough -f rawvideo -pix_fmt yuv420p dff.yuv > ff.log 2>&1 &&
      cmp -s dff.yuv rec.yuv; } || res="FFmpeg differs from the dump"
    { libde265-dec265 -q -o d265.yuv s.hevc > de.log 2>&1 && cmp -s d265.yuv rec.yuv; } ||
      res="libde265 differs from the dump"
  fi
  echo "$res|$1"
  cd / && rm -rf "$d"
}
export -f one
export lib hm all3 clip work
cases | xargs -P "$jobs" -I{} bash -c 'one "$@"' _ {} > "$out"
cut -d'|' -f1 "$out" | sort | uniq -c
