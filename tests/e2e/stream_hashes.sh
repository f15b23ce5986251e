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
# A row whose clip is not present is skipped and the others are still
# compared; the run then ends as skipped (status 77) if no row differs. Under
# CI=true, where the media are always present, a missing media folder or clip
# fails the run instead, and --update needs every clip.
set -u
update=0
[ "${1:-}" = --update ] && { update=1; shift; }
[ $# -ge 3 ] || { sed -n '2,21p' "$0"; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
cli=$(realpath "$1") lib=$(realpath "$2") media=$3
list=$(realpath "${4:-$root/tests/e2e/stream_hashes.txt}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
must_have=0
{ [ "${CI:-}" = true ] || [ $update -eq 1 ]; } && must_have=1
why="CI=true requires it"
[ $update -eq 1 ] && why="--update needs every row"
if [ ! -d "$media" ]; then
  [ $must_have -eq 1 ] && { echo "media folder $media not present, but $why"; exit 1; }
  echo "skipped: media folder $media not present, no row compared"; exit 77
fi

out=$work/list
changed=() skipped=() missing=() rows=0
while IFS= read -r line; do
  case "$line" in ''|'#'*) echo "$line" >> "$out"; continue ;; esac
  IFS='|' read -r name clip size frames params opts bytes hash <<< "$line"
  rows=$((rows + 1))
  src=$media/${clip#media:}
  if [ ! -f "$src" ]; then
    if [ $must_have -eq 1 ]; then
      missing+=("$name: $src not present, but $why")
    else
      echo "skipped: $name ($src not present)"; skipped+=("$name")
    fi
    echo "$line" >> "$out"; continue
  fi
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

if [ ${#missing[@]} -gt 0 ]; then
  printf '%s\n' "${missing[@]}"
  if [ ${#changed[@]} -gt 0 ]; then
    echo "and the output of ${#changed[@]} rows differs from the list:"; printf '  %s\n' "${changed[@]}"
  fi
  [ $update -eq 1 ] && echo "The list is not updated."
  exit 1
fi
if [ $update -eq 1 ]; then
  cp "$out" "$list"
  echo "updated $list (${#changed[@]} rows changed)"
  exit 0
fi
compared=$((rows - ${#skipped[@]}))
if [ ${#changed[@]} -eq 0 ]; then
  [ ${#skipped[@]} -eq 0 ] && { echo "all streams and dumps as listed"; exit 0; }
  rest="the other $compared rows are as listed"
  [ $compared -gt 0 ] || rest="no row compared"
  echo "skipped ${#skipped[@]} of $rows rows (clip not present): ${skipped[*]}; $rest"
  exit 77
fi
printf '%s\n' "${changed[@]}"
[ ${#skipped[@]} -eq 0 ] ||
  echo "(skipped ${#skipped[@]} of $rows rows, clip not present: ${skipped[*]})"
cat << EOF

The output of ${#changed[@]} configurations differs from tests/e2e/stream_hashes.txt.
A change meant to keep every decision (speed work, clean-up) must not do that:
look for the decision that moved (a cache key, a cost). Only a commit that
means to change the encoder's output updates the list, in the same commit:
  bash tests/e2e/stream_hashes.sh --update build/tolvcli build/tests/lib_encode ../shared/media
EOF
exit 1
