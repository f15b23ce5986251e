#!/usr/bin/env bash
# The encoder's output on a fixed set of small configurations against the
# committed list tests/e2e/stream_hashes.txt: for each row, the stream's size
# and a hash of the stream followed by the reconstruction dump. A faulty cache
# key, a slip in a cost or any other change of a decision alters them while
# the stream still decodes, which the end-to-end rows cannot see.
#
# usage: stream_hashes.sh [--update] <tolvcli> <lib_encode> <media dir> [list]
#   --update: write the sizes and hashes of this build into the list instead
#   of comparing; only a commit that means to change the output does that,
#   e.g. from the repository root after a Release build:
#     bash tests/e2e/stream_hashes.sh --update build/tolvcli build/tests/lib_encode ../shared/media
# Rows of the list: name|clip|WxH|frames|params|lib_encode options|bytes|hash;
# clip "media:<file>" (raw 4:2:0 in the media dir); rows with lib_encode
# options encode through the library interface; @SRC@ in params stands for
# the repository root.
set -u
update=0
[ "${1:-}" = --update ] && { update=1; shift; }
[ $# -ge 3 ] || { sed -n '2,17p' "$0"; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
cli=$(realpath "$1") lib=$(realpath "$2") media=$3
list=$(realpath "${4:-$root/tests/e2e/stream_hashes.txt}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

out=$work/list
changed=()
while IFS= read -r line; do
  case "$line" in ''|'#'*) echo "$line" >> "$out"; continue ;; esac
  IFS='|' read -r name clip size frames params opts bytes hash <<< "$line"
  src=$media/${clip#media:}
  [ -f "$src" ] || { echo "skipped: $src not present"; exit 77; }
  p=${params//@SRC@/$root}
  rm -f "$work/s.hevc" "$work/rec.yuv"
  if [ -n "$opts" ]; then
    # shellcheck disable=SC2086
    "$lib" $opts -w "$size" -c "$frames" -p "$p yuv-dump=$work/rec.yuv" "$src" "$work/s.hevc" \
      > "$work/log" 2>&1
  else
    "$cli" -w "$size" -c "$frames" -p "$p yuv-dump=$work/rec.yuv" "$src" "$work/s.hevc" \
      > "$work/log" 2>&1
  fi || { echo "$name: the encoder failed:"; cat "$work/log"; exit 1; }
  got_bytes=$(stat -c %s "$work/s.hevc")
  got_hash=$(cat "$work/s.hevc" "$work/rec.yuv" | sha256sum | cut -c1-24)
  if [ "$got_bytes" != "$bytes" ] || [ "$got_hash" != "$hash" ]; then
    changed+=("$name: $bytes bytes $hash, now $got_bytes bytes $got_hash")
  fi
  echo "$name|$clip|$size|$frames|$params|$opts|$got_bytes|$got_hash" >> "$out"
done < "$list"

if [ $update -eq 1 ]; then
  cp "$out" "$list"
  echo "updated $list (${#changed[@]} rows changed)"
  exit 0
fi
[ ${#changed[@]} -eq 0 ] && { echo "all streams and dumps as listed"; exit 0; }
printf '%s\n' "${changed[@]}"
cat << EOF

The output of ${#changed[@]} configurations differs from tests/e2e/stream_hashes.txt.
A change meant to keep every decision (speed work, clean-up) must not do that:
look for the decision that moved (a cache key, a cost). Only a commit that
means to change the encoder's output updates the list, in the same commit:
  bash tests/e2e/stream_hashes.sh --update build/tolvcli build/tests/lib_encode ../shared/media
EOF
exit 1
