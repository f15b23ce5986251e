#!/usr/bin/env bash
# Runs every configuration of the end-to-end matrix (tests/e2e/matrix.cmake)
# with two encoders and requires, per configuration, byte-identical streams
# and reconstruction dumps from both, each also with -a (AVX2 kernels off).
# Meant for changes that must not alter a single decision (speed work).
#
# usage: bench/identical.sh <old tolvcli> <new tolvcli> [jobs] [name regex]
#   OLD_LIB / NEW_LIB: lib_encode programs of the two trees; with both set the
#   library-interface rows run too (else they are skipped)
#   MEDIA: the clip folder (default ../shared/media relative to the repository)
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
[ $# -ge 2 ] || { sed -n '2,11p' "$0"; exit 2; }
old=$(realpath "$1") new=$(realpath "$2")
jobs=${3:-3} filter=${4:-.}
media=${MEDIA:-$root/../shared/media}
old_lib=${OLD_LIB:+$(realpath "$OLD_LIB")} new_lib=${NEW_LIB:+$(realpath "$NEW_LIB")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The quoted rows of the matrix: name|clip|WxH|frames|params[|lib options]
rows() {
  local list=$1
  sed -n "/set(${list}\$/,/^)/p; /list(APPEND ${list}\$/,/^)/p" "$root/tests/e2e/matrix.cmake" |
    sed -n 's/^ *"\(.*\)" *$/\1/p' |
    sed -e "s|\${PROJECT_SOURCE_DIR}|$root|g" -e "s|\${CMAKE_CURRENT_SOURCE_DIR}|$root/tests|g" \
      -e "s|\${gop}|$root/tests/e2e/gop|g"
}

# One configuration; prints "same <name>", "skip <name>" or "DIFF <name>: why".
one() {
  local line=$1 kind=$2
  IFS='|' read -r name clip size frames params lib_opts <<< "$line"
  local d=$work/$name src size_opt=(-w "$size")
  mkdir -p "$d" && cd "$d" || return 1
  case "$clip" in
    media:*) src=$media/${clip#media:} ;;
    decoded:*) src=$media/${clip#decoded:} size_opt=() ;;
    gen:*)
      src=$d/input.yuv
      ffmpeg -v error -y -f lavfi -i "${clip#gen:}=size=${size}:rate=30" -frames:v "$frames" \
        -pix_fmt yuv420p -f rawvideo "$src" || { echo "DIFF $name: cannot generate"; return; } ;;
    graph:*)
      src=$d/input.yuv
      local g=${clip#graph:}
      ffmpeg -v error -y -f lavfi -i "${g//SIZE/$size}" -frames:v "$frames" -pix_fmt yuv420p \
        -f rawvideo "$src" || { echo "DIFF $name: cannot generate"; return; } ;;
  esac
  [ -f "$src" ] || { echo "skip $name (no $src)"; return; }
  local tag bin a out p
  for tag in old new; do
    for a in "" -a; do
      out=$tag${a:+_a}
      if [ "$kind" = lib ]; then
        [ $tag = old ] && bin=$old_lib || bin=$new_lib
        # shellcheck disable=SC2086
        "$bin" $lib_opts "${size_opt[@]}" -c "$frames" -p "$params yuv-dump=$out.yuv" \
          "$src" "$out.hevc" > "$out.log" 2>&1 || { echo "DIFF $name: $out failed"; return; }
        continue
      fi
      [ $tag = old ] && bin=$old || bin=$new
      if [ "$params" = "-" ]; then
        p=()  # the default preset: no parameter string, so no dump either
      else
        p=(-p "$params yuv-dump=$out.yuv")
      fi
      "$bin" -n $a "${size_opt[@]}" -c "$frames" "${p[@]}" "$src" "$out.hevc" > "$out.log" 2>&1 ||
        { echo "DIFF $name: $out failed"; return; }
    done
  done
  local f
  for f in old_a new new_a; do
    cmp -s old.hevc "$f.hevc" || { echo "DIFF $name: stream old vs $f"; return; }
    [ ! -f old.yuv ] || cmp -s old.yuv "$f.yuv" || { echo "DIFF $name: dump old vs $f"; return; }
  done
  echo "same $name ($(stat -c %s old.hevc) bytes)"
  rm -rf "$d"
}
export -f one
export work media old new old_lib new_lib

{
  rows TOLV_E2E_ROWS | grep -E "^[^|]*($filter)" | sed 's/^/cli\t/'
  if [ -n "$old_lib" ] && [ -n "$new_lib" ]; then
    rows TOLV_E2E_LIB_ROWS | grep -E "^[^|]*($filter)" | sed 's/^/lib\t/'
  fi
} | tr '\n' '\0' | xargs -0 -P "$jobs" -n 1 bash -c 'one "${1#*	}" "${1%%	*}"' _ |
  tee "$work/results.txt"
same=$(grep -c '^same' "$work/results.txt")
skip=$(grep -c '^skip' "$work/results.txt")
diff=$(grep -c '^DIFF' "$work/results.txt")
echo "configurations: $same identical, $skip skipped, $diff differing"
[ -n "$old_lib" ] && [ -n "$new_lib" ] || echo "(library rows not run: set OLD_LIB and NEW_LIB)"
[ "$diff" -eq 0 ]
