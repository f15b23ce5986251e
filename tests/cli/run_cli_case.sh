#!/usr/bin/env bash
# One command-line case of tolvcli: runs the program on inputs made here (or on
# the shared media clips) and checks its exit status and its exact messages on
# standard error (standard output stays empty: it may carry the stream). Where
# a check needs the library's reconstruction dump (frame counts and order), it
# is made only when the dump exists.
#
# usage: run_cli_case.sh <case> <tolvcli> <workdir> <media dir>
# exit: 0 pass, 1 fail, 77 skipped
set -u
case_name=$1 cli=$2 work=$3 media=$4
gop_dir=$(cd "$(dirname "$0")/../../examples/gop" && pwd)
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1

fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# run <args...>: tolvcli's stdout in out.txt, stderr in err.txt, status in $rc.
run() {
  printf '%q ' tolvcli "$@" > cmd.txt
  timeout 120 "$cli" "$@" > out.txt 2> err.txt < /dev/null
  rc=$?
  check_stderr
}
# Memory errors and leaks (in a sanitizer build) fail the case whatever the status.
check_stderr() {
  if grep -qE 'Sanitizer|runtime error:' err.txt; then
    fail "$(cat cmd.txt): sanitizer report:"; head -40 err.txt
  fi
  [ "$rc" -ne 124 ] || fail "$(cat cmd.txt): timed out"
}

usage_text() {
  cat <<'EOF'
Usage: tolvcli <input> <output>
Options:
  -h: print help and exit.
  -V: print version and exit.
  -v: show progress.
  -n: disable stats output (for profiling and benchmarking).
  -a: disable assembly support even if it is available.
  -w <width:height>: set the YUV frame size. Force the input file to be
                     processed as YUV.
  -c <count>: set the number of frames to encode. Loopover on underflow.
              Default to 0 for the end of file.
  -p <params>: set the codec parameters.

EOF
}

# tolvcli's messages: standard error without the lines of FFmpeg's own log
# ("[...") and of getopt ("<program>: ...").
messages() {
  awk -v p="$cli: " 'substr($0, 1, 1) != "[" && index($0, p) != 1' err.txt
}
# expect <status> <file with the expected messages>: standard output empty.
expect() {
  local what; what=$(cat cmd.txt)
  [ "$rc" -eq "$1" ] || fail "$what: status $rc, expected $1"
  messages > msgs.txt
  if ! cmp -s msgs.txt "$2"; then
    fail "$what: messages differ (expected, then actual):"
    cat -A "$2"; echo "----"; cat -A msgs.txt
  fi
  if [ -s out.txt ]; then fail "$what: standard output is not empty: $(head -c 200 out.txt | cat -A)"; fi
}
expect_text() {  # <status> <text printed with printf %b>
  printf '%b' "$2" > expected.txt
  expect "$1" expected.txt
}
# What -h and -V ask for goes to standard output, and nothing to standard error.
expect_stdout_text() {  # <status> <text printed with printf %b>
  printf '%b' "$2" > expected.txt
  local what; what=$(cat cmd.txt)
  [ "$rc" -eq "$1" ] || fail "$what: status $rc, expected $1"
  cmp -s out.txt expected.txt || { fail "$what: standard output differs:"; cat -A expected.txt; echo "----"; cat -A out.txt; }
  if [ -s err.txt ]; then fail "$what: standard error is not empty: $(cat err.txt)"; fi
}
expect_usage() {  # <status> [first line before the usage text]; 0: asked for with -h
  if [ "$1" -eq 0 ]; then expect_stdout_text 0 "$(usage_text)\n\n"; return; fi
  { [ -n "${2:-}" ] && printf '%s\n' "$2"; usage_text; } > expected.txt
  expect "$1" expected.txt
}

need_media() {
  [ -f "$media/$1" ] || { echo "skipped: $media/$1 not present"; exit 77; }
}
gen() {  # <output file> <ffmpeg output options...>: a testsrc clip
  local f=$1; shift
  ffmpeg -v error -y -f lavfi -i "testsrc=size=64x48:rate=30" "$@" "$f" ||
    { echo "cannot make $f with ffmpeg"; exit 1; }
}
# A raw 4:2:0 frame of WxH with every luma sample Y and chroma 128.
flat_frame() {  # <w> <h> <Y>
  local y=$(( $1 * $2 )) c=$(( $1 * $2 / 2 ))
  head -c "$y" /dev/zero | tr '\0' "\\$(printf '%03o' "$3")"
  head -c "$c" /dev/zero | tr '\0' '\200'
}

# The reconstruction dump, when the library writes one, shows how many
# pictures were encoded. dump_frames <file> <w> <h> <expected count>
dump_frames() {
  # A library that does not encode pictures yet leaves no dump or an empty one.
  if [ ! -s "$1" ]; then echo "note: no reconstruction dump, frame count not checked"; return 0; fi
  local fb=$(( $2 * $3 * 3 / 2 )) size; size=$(stat -c %s "$1")
  [ "$size" -eq $(( fb * $4 )) ] ||
    fail "$(cat cmd.txt): dump holds $size bytes ($(( size / fb )) frames), expected $4 frames"
}
# Mean luma of frame n of a WxH dump. dump_luma <file> <w> <h> <n>
dump_luma() {
  local y=$(( $2 * $3 )) fb=$(( $2 * $3 * 3 / 2 ))
  od -An -tu1 -v -j $(( fb * $4 )) -N "$y" "$1" | awk -v n="$y" '{for (i = 1; i <= NF; i++) s += $i} END {print int(s / n)}'
}

case "$case_name" in

help)
  run -h; expect_usage 0
  run -h in.yuv out.hevc; expect_usage 0
  run -v -h; expect_usage 0
  ;;

version)
  run -V; expect_stdout_text 0 'Version 0.1\n'
  run -V in.yuv out.hevc; expect_stdout_text 0 'Version 0.1\n'
  ;;

operands)
  run; expect_usage 1
  run in.yuv; expect_usage 1
  run -w 16x16 in.yuv out.hevc extra; expect_usage 1
  # Options end at the first operand: a later -h is a third operand.
  run in.yuv out.hevc -h; expect_usage 1
  ;;

bad_option)
  run -x in.yuv out.hevc; expect_usage 1
  run -c; expect_usage 1
  run in.yuv out.hevc -w; expect_usage 1
  run -w; expect_usage 1
  ;;

size_format)
  # Each part a whole number, nothing after it: "16x16x16" is no 16x16.
  for a in 1920: :1080 : 1920 x 1920x x1080 '' abc abc:16 16:abc abcxdef 16x16x16 16.9x16 16x16.5 64:48x2 64x48:16 \
           12abc:16 '16:16 x' 0x10:16 '- 16:16' +-16:16; do
    run -w "$a" in.yuv out.hevc; expect_usage 1 "Invalid YUV frame size format."
  done
  ;;

size_zero)
  # A raw input by its name, without -w: no frame size.
  : > clip.YUV; : > clip.Yuv
  run clip.YUV out.hevc; expect_usage 1 "Please specify the YUV frame dimensions (-w)."
  run clip.Yuv out.hevc; expect_usage 1 "Please specify the YUV frame dimensions (-w)."
  ;;

size_invalid)
  # Odd, negative and oversized frames cannot be 4:2:0 pictures of the library.
  : > in.yuv
  for a in 15x16 16x15 0x16 16:0 -16:16 16:-2 20000x16 16x16386 99999999999999999999:2; do
    run -w "$a" in.yuv out.hevc
    w=${a%[:x]*} h=${a##*[:x]}
    [ "$w" = 99999999999999999999 ] && w=2147483647
    expect_usage 1 "Invalid YUV frame size ${w}x${h}: width and height must be even and between 2 and 16384."
  done
  # Within those sides a picture can still be too large for the library (the
  # most one coded picture can take beyond its 2 GiB output buffer): told
  # before a picture is read, where empty in.yuv would fail a read.
  big='is too large for the library: one coded picture could need more than the 2 GiB its output buffer holds.'
  while IFS='|' read -r size params want; do
    run -w "$size" -p "$params" in.yuv out.hevc; expect_text 1 "$want\n"
  done <<ROWS
16384x16384|qp=30|Initialization error: the picture (16384x16384) $big
16384x11090|cb-range=3,4|Initialization error: the picture (16384x11090) $big
16384x11088|cb-range=3,4|Failed to read a frame from the input file.
ROWS
  ;;

count_format)
  # -c takes a whole number from 0 to 2147483647 and nothing else.
  : > in.yuv
  for a in -1 abc 12abc '' ' ' 2147483648 99999999999999999999 1e3 0x10 -0x1 '3 x'; do
    run -c "$a" -w 16x16 in.yuv out.hevc
    expect_usage 1 "Invalid frame count '$a' (-c): it must be a whole number from 0 to 2147483647."
  done
  flat_frame 16 16 50 > one.yuv
  for a in 3 +3 ' 3' 003 '3 '; do
    rm -f rec.yuv
    run -c "$a" -w 16x16 -p yuv-dump=rec.yuv one.yuv out.hevc; expect_text 0 ''
    dump_frames rec.yuv 16 16 3
  done
  ;;

size_spellings)
  # One 64x48 frame: with -c 2 the file must hold a whole frame for the
  # loop-over to succeed, so any other reading of -w fails.
  flat_frame 64 48 100 > one.yuv
  zeros=$(printf '0%.0s' $(seq 300))
  for a in 64x48 64:48 "${zeros}64:${zeros}48" " 64: 48" "	64 :+48 "; do
    rm -f rec.yuv
    run -w "$a" -c 2 -p "yuv-dump=rec.yuv" one.yuv out.hevc; expect_text 0 ''
    dump_frames rec.yuv 64 48 2
  done
  # A size larger than the file: one.yuv holds no frame of 64x482.
  run -w 64:482 -c 2 one.yuv out.hevc
  expect_text 1 'Input one.yuv ended after 0 pictures: a partial picture was dropped.\nFailed to read a frame from the input file.\n'
  ;;

raw_by_name)
  # .yuv (any case) is raw, a.yuv.mp4 is not; -w makes any file raw.
  flat_frame 16 16 50 > f.YUV
  cp f.YUV f.yuv.mp4
  run -w 16x16 f.YUV out.hevc; expect_text 0 ''
  run f.yuv.mp4 out.hevc
  [ "$rc" -eq 1 ] && messages | grep -q '^Cannot open f.yuv.mp4: ' || fail "f.yuv.mp4 taken as raw: $rc $(cat err.txt)"
  echo "not a picture" > notes.txt
  run -w 16x16 -c 1 notes.txt out.hevc
  expect_text 1 'Input notes.txt ended after 0 pictures: a partial picture was dropped.\nFailed to read a frame from the input file.\n'
  head -c 384 /dev/zero > notes.txt
  run -w 16x16 -c 3 notes.txt out.hevc; expect_text 0 ''
  ;;

missing_input)
  run -w 16x16 missing.yuv out.hevc; expect_text 1 'Cannot open missing.yuv: No such file or directory.\n'
  run missing.mp4 out.hevc; expect_text 1 'Cannot open missing.mp4: av_open_input_file() failed.\n'
  [ -e out.hevc ] && fail "output created although the input could not be opened"
  ;;

output_unwritable)
  flat_frame 16 16 50 > in.yuv
  run -w 16x16 in.yuv nodir/out.hevc; expect_text 1 'Cannot open nodir/out.hevc: No such file or directory.\n'
  mkdir adir
  run -w 16x16 in.yuv adir; expect_text 1 'Cannot open adir: Is a directory.\n'
  ;;

output_full)
  # A full disk is an error, never success. Whether the run writes anything
  # depends on the library: compare with a run into a regular file.
  flat_frame 64 64 50 > in.yuv; flat_frame 64 64 200 >> in.yuv
  run -w 64x64 -c 4 in.yuv ref.hevc; expect_text 0 ''
  run -w 64x64 -c 4 in.yuv /dev/full
  if [ -s ref.hevc ]; then
    expect_text 1 'Cannot write /dev/full: No space left on device.\n'
  else
    echo "note: the library wrote nothing, full-disk error not reachable"
    expect_text 0 ''
  fi
  ;;

not_video)
  echo "plain text, no pictures here" > notes.txt
  run notes.txt out.hevc
  [ "$rc" -eq 1 ] || fail "text file: status $rc"
  messages > msgs.txt
  grep -qxE "Cannot open notes.txt: (av_open_input_file\(\) failed|av_find_stream_info\(\) failed|cannot find video stream|avcodec_find_decoder\(\) failed|avcodec_open\(\) failed|bad frame dimensions)\." msgs.txt &&
    [ "$(wc -l < msgs.txt)" -eq 1 ] && [ ! -s out.txt ] || fail "text file: $(cat err.txt)"
  ffmpeg -v error -y -f lavfi -i sine=duration=0.2 sound.wav || exit 1
  run sound.wav out.hevc; expect_text 1 'Cannot open sound.wav: cannot find video stream.\n'
  ;;

decoded_y4m)
  gen clip.y4m -frames:v 5 -pix_fmt yuv420p
  run -p "yuv-dump=rec.yuv" clip.y4m out.hevc; expect_text 0 ''
  dump_frames rec.yuv 64 48 5
  rm -f rec.yuv
  run -c 12 -p "yuv-dump=rec.yuv" clip.y4m out.hevc; expect_text 0 ''
  dump_frames rec.yuv 64 48 12
  run -c 3 -n -a clip.y4m out.hevc; expect_text 0 ''
  ;;

ffmpeg_on_demand)
  # FFmpeg's libraries are opened only for an input that needs them. With
  # copies that cannot be loaded first on the search path, a raw input still
  # encodes the same stream; a decoded input is refused with the loader's
  # reason, and no output is made.
  flat_frame 16 16 50 > in.yuv
  run -w 16x16 in.yuv ref.hevc; expect_text 0 ''
  gen clip.y4m -frames:v 2 -pix_fmt yuv420p
  mkdir broken
  for lib in libavutil libavcodec libavformat; do
    major=$(pkg-config --modversion "$lib" | cut -d. -f1)
    [ -n "$major" ] || { echo "pkg-config does not know $lib"; exit 1; }
    echo "not a shared object" > "broken/$lib.so.$major"
  done
  LD_LIBRARY_PATH=$PWD/broken run -w 16x16 in.yuv raw.hevc; expect_text 0 ''
  cmp -s ref.hevc raw.hevc || fail "raw input without FFmpeg: the stream differs"
  LD_LIBRARY_PATH=$PWD/broken run clip.y4m out.hevc
  [ "$rc" -eq 1 ] || fail "decoded input without FFmpeg: status $rc"
  messages > msgs.txt
  grep -qE "^Cannot open clip\.y4m: FFmpeg's libraries cannot be loaded \(.*broken/libavutil\.so\.[0-9]+: .+\)\.$" msgs.txt &&
    [ "$(wc -l < msgs.txt)" -eq 1 ] || fail "decoded input without FFmpeg: $(cat err.txt)"
  [ -e out.hevc ] && fail "output created although FFmpeg could not be loaded"
  run -c 3 clip.y4m out.hevc; expect_text 0 ''
  ;;

decoded_delayed)
  # B pictures: the decoder holds pictures back; the drain must deliver all 7.
  gen clip.mkv -frames:v 7 -c:v mpeg4 -bf 2
  run -p "yuv-dump=rec.yuv" clip.mkv out.hevc; expect_text 0 ''
  dump_frames rec.yuv 64 48 7
  rm -f rec.yuv
  run -c 16 -p "yuv-dump=rec.yuv" clip.mkv out.hevc; expect_text 0 ''
  dump_frames rec.yuv 64 48 16
  ;;

decoded_h264)
  need_media Cisco_Men_whisper_640x320_CABAC_Bframe_9.264
  src=$media/Cisco_Men_whisper_640x320_CABAC_Bframe_9.264
  n=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$src")
  run -p "yuv-dump=rec.yuv" "$src" out.hevc; expect_text 0 ''
  dump_frames rec.yuv 640 320 "$n"
  rm -f rec.yuv
  run -c 11 -p "yuv-dump=rec.yuv" "$src" out.hevc; expect_text 0 ''
  dump_frames rec.yuv 640 320 11
  ;;

decoded_truncated)
  # Cut-off streams end early; they never crash. A container that shows the
  # damage gets a line on stderr: how many pictures were read, and why.
  gen clip.mp4 -frames:v 30 -pix_fmt yuv420p -c:v mpeg4 -movflags +faststart
  head -c 6000 clip.mp4 > cut.mp4
  n=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 cut.mp4 2>/dev/null)
  why="Input cut.mp4 ended after $n pictures: a damaged packet (the file may be cut short)."
  for c in 0 $(( n + 2 )); do
    rm -f rec.yuv
    run -c $c -p "yuv-dump=rec.yuv" cut.mp4 out.hevc; expect_text 0 "$why\n"
  done
  dump_frames rec.yuv 64 48 $(( n + 2 ))
  run clip.mp4 out.hevc; expect_text 0 ''
  grep -q '^Input ' err.txt && fail "whole clip.mp4: $(cat err.txt)"
  need_media Cisco_Men_whisper_640x320_CABAC_Bframe_9.264
  # An elementary stream shows the damage in its pictures only, which the
  # decoder conceals: told the same way, at each end of the input.
  head -c 9000 "$media/Cisco_Men_whisper_640x320_CABAC_Bframe_9.264" > cut.264
  concealed='a damaged picture, concealed by the decoder (the file may be cut short).'
  run cut.264 out.hevc; expect_text 0 "Input cut.264 ended after 1 pictures: $concealed\n"
  run -c 3 cut.264 out.hevc; expect_text 0 "$(printf 'Input cut.264 ended after 1 pictures: %s\\n' "$concealed" "$concealed")"
  need_media MR2_TANDBERG_E.264
  head -c 20000 "$media/MR2_TANDBERG_E.264" > cut2.264
  run -p "quality=0 yuv-dump=rec.yuv" cut2.264 out.hevc; expect_text 0 "Input cut2.264 ended after 22 pictures: $concealed\n"
  dump_frames rec.yuv 176 144 22
  run -c 8 -p quality=0 "$media/MR2_TANDBERG_E.264" out.hevc; expect_text 0 ''
  # A y4m file cut inside its last picture: the demultiplexer drops that
  # picture without a word, tolvcli tells it.
  gen clip.y4m -frames:v 3 -pix_fmt yuv420p
  head -c $(( $(stat -c %s clip.y4m) - 1000 )) clip.y4m > cut.y4m
  run -p "yuv-dump=rec.yuv" cut.y4m out.hevc
  expect_text 0 'Input cut.y4m ended after 2 pictures: a partial picture was dropped.\n'
  dump_frames rec.yuv 64 48 2
  run clip.y4m out.hevc; expect_text 0 ''
  ;;

decoded_refused)
  # Only 8-bit 4:2:0 planar pictures fit the encoder; others end the run.
  gen p444.y4m -frames:v 3 -pix_fmt yuv444p
  run p444.y4m out.hevc
  expect_text 1 'Cannot read p444.y4m: the decoded picture (yuv444p, 64x48) is not 8-bit 4:2:0 planar of 64x48.\n'
  gen p10.nut -frames:v 3 -pix_fmt yuv420p10le -c:v rawvideo
  run -c 5 p10.nut out.hevc
  expect_text 1 'Cannot read p10.nut: the decoded picture (yuv420p10le, 64x48) is not 8-bit 4:2:0 planar of 64x48.\n'
  ffmpeg -v error -y -f lavfi -i testsrc=size=33x32:rate=30 -frames:v 3 -pix_fmt yuv420p odd.y4m || exit 1
  run odd.y4m out.hevc
  expect_text 1 'Cannot open odd.y4m: bad frame dimensions 33x32 (width and height must be even and between 2 and 16384).\n'
  ;;

same_file)
  # The output and the dump are never the input nor each other, whatever the
  # spelling: refused before anything is written, the input left intact.
  # Rows: input|output|dump|the file it clashes with|its name in the message
  # (/dev/stdin is in.yuv, redirected).
  flat_frame 16 16 50 > in.yuv; cp in.yuv keep.yuv
  ln -s in.yuv link.yuv; ln in.yuv hard.yuv; mkdir sub; ln -s new.hevc dangling
  while IFS='|' read -r input output dump what other; do
    rm -f new.hevc
    args=(-w 16x16); [ -n "$dump" ] && args+=(-p "yuv-dump=$dump")
    printf '%q ' tolvcli "${args[@]}" "$input" "$output" > cmd.txt
    timeout 120 "$cli" "${args[@]}" "$input" "$output" < in.yuv > out.txt 2> err.txt; rc=$?
    check_stderr
    if [ "$what" = input ] && [ -z "$dump" ]; then
      expect_text 1 "Cannot write $output: it is the same file as the input $input.\n"
    else
      expect_text 1 "Cannot write the YUV dump $dump: it is the same file as the $what $other.\n"
    fi
    cmp -s in.yuv keep.yuv || { fail "$(cat cmd.txt): the input changed"; cp keep.yuv in.yuv; }
    [ -e new.hevc ] && fail "$(cat cmd.txt): new.hevc written"
  done <<'ROWS'
in.yuv|in.yuv||input|
in.yuv|./in.yuv||input|
in.yuv|sub/../in.yuv||input|
in.yuv|link.yuv||input|
link.yuv|hard.yuv||input|
/dev/stdin|in.yuv||input|
in.yuv|new.hevc|in.yuv|input|in.yuv
in.yuv|new.hevc|hard.yuv|input|in.yuv
in.yuv|new.hevc|./new.hevc|output|new.hevc
in.yuv|new.hevc|sub/../new.hevc|output|new.hevc
in.yuv|new.hevc|dangling|output|new.hevc
in.yuv|dangling|./new.hevc|output|dangling
ROWS
  # The GOP file is read like the input: neither the output nor the dump may be it.
  printf 'Frame1: P 1 0 1.0 0 0 0 1 1 -1\n' > gop.txt; cp gop.txt gop.keep
  while IFS='|' read -r output dump want; do
    rm -f new.hevc
    run -w 16x16 -p "hm-gop=gop.txt ref=4${dump:+ yuv-dump=$dump}" in.yuv "$output"; expect_text 1 "$want\n"
    cmp -s gop.txt gop.keep || { fail "$(cat cmd.txt): the GOP file changed"; cp gop.keep gop.txt; }
    [ -e new.hevc ] && fail "$(cat cmd.txt): new.hevc written"
  done <<'ROWS'
gop.txt||Cannot write gop.txt: it is the same file as the GOP file gop.txt.
sub/../gop.txt||Cannot write sub/../gop.txt: it is the same file as the GOP file gop.txt.
new.hevc|gop.txt|Cannot write the YUV dump gop.txt: it is the same file as the GOP file gop.txt.
new.hevc|./gop.txt|Cannot write the YUV dump ./gop.txt: it is the same file as the GOP file gop.txt.
ROWS
  # Distinct files, and a device written twice, are fine.
  run -w 16x16 -p "yuv-dump=/dev/null" in.yuv /dev/null; expect_text 0 ''
  run -w 16x16 -p "yuv-dump=sub/rec.yuv" in.yuv rec.yuv; expect_text 0 ''
  dump_frames sub/rec.yuv 16 16 1
  ;;

url_input)
  # FFmpeg opens what a URL names: the path after "file:", the descriptor of
  # "pipe:N" (0 when N is no number), no file for "data:" (the URL holds the
  # picture); "a:b.y4m" names no protocol it knows
  # and opens nothing, "./a:b.y4m" is a path. The output and the dump are
  # never that file. What "concat:" reads is not told, nor what a demuxer
  # reads that opens the files its input names (an ffconcat list): an
  # existing regular file is refused, a new file or a device is fine.
  # Rows: input|output|dump|message (none: exit 0). Descriptor 0 reads v.y4m,
  # descriptor 3 other.y4m.
  gen v.y4m -frames:v 2 -pix_fmt yuv420p; cp v.y4m keep.y4m; cp v.y4m a:b.y4m; cp v.y4m other.y4m; mkdir sub
  printf 'ffconcat version 1.0\nfile other.y4m\n' > list.txt
  gen tiny.y4m -frames:v 1 -pix_fmt yuv420p -s 16x16; echo "old" > old.hevc
  data="data:application/octet-stream;base64,$(base64 -w0 tiny.y4m)"
  same='it is the same file as the input'
  concat="the input concat:other.y4m is read through FFmpeg's concat protocol, which may read this file; write to a new file instead."
  while IFS='|' read -r input output dump want; do
    rm -f new.hevc
    args=(); [ -n "$dump" ] && args+=(-p "yuv-dump=$dump")
    printf '%q ' tolvcli "${args[@]}" "$input" "$output" > cmd.txt
    timeout 120 "$cli" "${args[@]}" "$input" "$output" < v.y4m 3< other.y4m > out.txt 2> err.txt; rc=$?
    check_stderr
    if [ -n "$want" ]; then
      expect_text 1 "$want\n"
      [ -e new.hevc ] && fail "$(cat cmd.txt): new.hevc written"
    else
      expect_text 0 ''
    fi
    for f in v.y4m a:b.y4m other.y4m; do
      cmp -s "$f" keep.y4m || { fail "$(cat cmd.txt): $f changed"; cp keep.y4m "$f"; }
    done
  done <<ROWS
file:v.y4m|v.y4m||Cannot write v.y4m: $same file:v.y4m.
file:./v.y4m|sub/../v.y4m||Cannot write sub/../v.y4m: $same file:./v.y4m.
file:v.y4m|new.hevc|v.y4m|Cannot write the YUV dump v.y4m: $same file:v.y4m.
pipe:0|v.y4m||Cannot write v.y4m: $same pipe:0.
pipe:|v.y4m||Cannot write v.y4m: $same pipe:.
pipe:3|other.y4m||Cannot write other.y4m: $same pipe:3.
pipe:3x|v.y4m||Cannot write v.y4m: $same pipe:3x.
pipe:0|new.hevc|v.y4m|Cannot write the YUV dump v.y4m: $same pipe:0.
./a:b.y4m|a:b.y4m||Cannot write a:b.y4m: $same ./a:b.y4m.
file:a:b.y4m|a:b.y4m||Cannot write a:b.y4m: $same file:a:b.y4m.
a:b.y4m|new.hevc||Cannot open a:b.y4m: av_open_input_file() failed.
concat:other.y4m|v.y4m||Cannot write v.y4m: $concat
concat:other.y4m|new.hevc|v.y4m|Cannot write the YUV dump v.y4m: $concat
list.txt|other.y4m||Cannot write other.y4m: the input list.txt is read through FFmpeg's concat demuxer, which may read this file; write to a new file instead.
list.txt|new.hevc||
$data|old.hevc||
file:v.y4m|new.hevc||
pipe:3|new.hevc|rec.yuv|
concat:other.y4m|new.hevc||
concat:other.y4m|/dev/null|/dev/null|
ROWS
  ;;

loop_pipe)
  # Looping needs an input that can be read again from its start. One that
  # cannot (a pipe, a FIFO, FFmpeg's pipe protocol) ends the run with an
  # error when it runs out, after the pictures given so far are drained into
  # the output and the dump; nothing waits for a writer that never comes.
  # Rows: input|what feeds it|how|raw or not|why (none: it loops, exit 0);
  # a '|' within a field is written '\|'.
  # FFmpeg's concat and cache protocols read the files they name, told the
  # same way (every part of a concat URL, a FIFO after a regular file too:
  # fed from an empty file, it adds no picture); the concat demuxer's files
  # (a list naming f.y4m) are not told.
  gen v.y4m -frames:v 3 -pix_fmt yuv420p; gen v.yuv -frames:v 3 -pix_fmt yuv420p -f rawvideo
  : > none.y4m
  mkfifo f.yuv f.y4m
  printf 'ffconcat version 1.0\nfile f.y4m\n' > list.txt
  np='it is not a regular file and cannot be read again'
  npf='it reads f.y4m, which is not a regular file and cannot be read again'
  while IFS='|' read input from how raw why; do
    rm -f rec.yuv out.hevc dec.yuv
    # B pictures: the encoder holds pictures back until it is drained.
    args=(-c 7 -p "quality=25 bframes=3 ref=2 yuv-dump=rec.yuv"); [ -n "$raw" ] && args+=(-w 64x48)
    printf '%q ' "$how:" tolvcli "${args[@]}" "$input" out.hevc > cmd.txt
    case $how in
      pipe) timeout 20 "$cli" "${args[@]}" "$input" out.hevc < <(cat "$from") > out.txt 2> err.txt ;;
      file) timeout 20 "$cli" "${args[@]}" "$input" out.hevc < "$from" > out.txt 2> err.txt ;;
      fifo) timeout 20 sh -c 'cat "$1" > "$2"' sh "$from" "f.${from##*.}" &
            timeout 20 "$cli" "${args[@]}" "$input" out.hevc < /dev/null > out.txt 2> err.txt ;;
    esac
    rc=$?; wait
    check_stderr
    n=7
    if [ -n "$why" ]; then
      n=3; expect_text 1 "Cannot loop over the input $input: $why; 3 of 7 pictures encoded.\n"
    else
      expect_text 0 ''
    fi
    dump_frames rec.yuv 64 48 $n
    ffmpeg -nostdin -v error -i out.hevc -f rawvideo -pix_fmt yuv420p dec.yuv > dec.err 2>&1 && [ ! -s dec.err ] &&
      cmp -s dec.yuv rec.yuv || fail "$(cat cmd.txt): the output does not decode to the dump: $(head -c 300 dec.err)"
  done <<ROWS
/dev/stdin|v.yuv|pipe|raw|$np
/dev/stdin|v.y4m|pipe||$np
pipe:0|v.y4m|pipe||FFmpeg's pipe protocol reads a descriptor only once
pipe:0|v.y4m|file||FFmpeg's pipe protocol reads a descriptor only once
f.yuv|v.yuv|fifo|raw|$np
f.y4m|v.y4m|fifo||$np
concat:f.y4m|v.y4m|fifo||$npf
concat:v.y4m\|f.y4m|none.y4m|fifo||$npf
cache:f.y4m|v.y4m|fifo||$npf
list.txt|v.y4m|fifo||FFmpeg's concat demuxer reads the files it names, which cannot be told to be readable again
concat:v.y4m|v.y4m|file||
cache:v.y4m|v.y4m|file||
/dev/stdin|v.yuv|file|raw|
/dev/stdin|v.y4m|file||
ROWS
  ;;

keep_files)
  # A command that fails leaves an existing output as it was.
  flat_frame 16 16 50 > in.yuv; mkdir adir; : > empty.yuv; head -c 200 /dev/zero > part.yuv
  while IFS='|' read -r params input want; do
    echo "old contents" > old.hevc
    run -w 16x16 -p "$params" "$input" old.hevc; expect_text 1 "$want\n"
    [ "$(cat old.hevc)" = "old contents" ] || fail "$(cat cmd.txt): the existing output changed"
  done <<'ROWS'
qp=x|in.yuv|Parameter error: qp: invalid integer value 'x'.
fps=-1|in.yuv|Parameter error: fps: the frame rate must be positive, or 0 for none.
cb-range=3,3|in.yuv|Initialization error: coding-tree blocks must be at least 16x16 (cb-range).
yuv-dump=nodir/rec.yuv|in.yuv|Initialization error: cannot open YUV dump file nodir/rec.yuv: No such file or directory.
qp=30|missing.yuv|Cannot open missing.yuv: No such file or directory.
qp=30|adir|Cannot open adir: Is a directory.
hm-gop=missing.txt|in.yuv|Initialization error: Failed to open missing.txt: No such file or directory.
qp=30|empty.yuv|Failed to read a frame from the input file.
qp=30|part.yuv|Input part.yuv ended after 0 pictures: a partial picture was dropped.\nFailed to read a frame from the input file.
ROWS
  # An output that cannot be opened is found before the dump is written.
  echo "old dump" > rec.yuv
  run -w 16x16 -p "yuv-dump=rec.yuv" in.yuv nodir/out.hevc
  expect_text 1 'Cannot open nodir/out.hevc: No such file or directory.\n'
  [ "$(cat rec.yuv)" = "old dump" ] || fail "$(cat cmd.txt): the dump was written"
  # So is a GOP file that cannot be read, and an input without a picture.
  run -w 16x16 -p "yuv-dump=rec.yuv hm-gop=missing.txt" in.yuv out.hevc
  expect_text 1 'Initialization error: Failed to open missing.txt: No such file or directory.\n'
  [ "$(cat rec.yuv)" = "old dump" ] || fail "$(cat cmd.txt): the dump was written"
  run -w 16x16 -p "yuv-dump=rec.yuv" empty.yuv out.hevc
  expect_text 1 'Failed to read a frame from the input file.\n'
  [ "$(cat rec.yuv)" = "old dump" ] || fail "$(cat cmd.txt): the dump was written"
  ;;

dump_unwritable)
  # A dump that cannot be written is an error, never success (small pictures
  # fit the stream buffer: the error shows when the encoder is drained).
  { flat_frame 64 64 30; flat_frame 64 64 220; } > clip.yuv
  while IFS='|' read -r size count params; do
    run -w "$size" -c "$count" -p "yuv-dump=/dev/full $params" clip.yuv out.hevc
    expect_text 1 'Codec error: cannot write the YUV dump file /dev/full: No space left on device.\n'
  done <<'ROWS'
16x16|1|
64x64|5|
64x64|3|bframes=2 ref=2
ROWS
  # Nor can a FIFO take pictures at their places: refused at once, whether a
  # reader holds it or not (opening one for writing waits for a reader).
  mkfifo d.fifo
  for reader in no yes; do
    [ "$reader" = no ] || exec 3<> d.fifo
    printf '%q ' tolvcli -w 64x64 -p yuv-dump=d.fifo clip.yuv out.hevc > cmd.txt
    timeout 20 "$cli" -w 64x64 -p yuv-dump=d.fifo clip.yuv out.hevc > out.txt 2> err.txt < /dev/null
    rc=$?; check_stderr
    expect_text 1 'Initialization error: cannot open YUV dump file d.fifo: it must be seekable (a file, not a pipe or a terminal).\n'
  done
  exec 3<&-
  ;;

raw_loop)
  # 2.98 frames: without -c two frames; with -c 5 frames 0, 1, 0, 1, 0 (the
  # partial third frame, short in its Cr plane only, is no frame, and is told
  # at each end of the input).
  { flat_frame 64 64 30; flat_frame 64 64 220; flat_frame 64 64 120 | head -c 6044; } > clip.yuv
  dropped='Input clip.yuv ended after 2 pictures: a partial picture was dropped.\n'
  run -w 64x64 -p "yuv-dump=rec.yuv" clip.yuv out.hevc; expect_text 0 "$dropped"
  dump_frames rec.yuv 64 64 2
  rm -f rec.yuv
  run -w 64x64 -c 5 -p "yuv-dump=rec.yuv" clip.yuv out.hevc; expect_text 0 "$dropped$dropped"
  dump_frames rec.yuv 64 64 5
  # Whole pictures only: nothing to tell.
  head -c $(( 6144 * 2 )) clip.yuv > two.yuv
  run -w 64x64 two.yuv out.hevc; expect_text 0 ''
  run -w 64x64 -c 3 two.yuv out.hevc; expect_text 0 ''
  if [ -f rec.yuv ] && [ "$(stat -c %s rec.yuv)" -eq $(( 6144 * 5 )) ]; then
    for i in 0 1 2 3 4; do
      m=$(dump_luma rec.yuv 64 64 $i)
      if [ $(( i % 2 )) -eq 0 ]; then want=30; else want=220; fi
      [ "$m" -ge $(( want - 12 )) ] && [ "$m" -le $(( want + 12 )) ] ||
        fail "dump frame $i has mean luma $m, expected about $want"
    done
  fi
  ;;

raw_empty)
  # No whole picture is an error, and no output file is made.
  : > empty.yuv
  head -c 200 /dev/zero > part.yuv  # less than one 16x16 frame (384 bytes)
  part='Input part.yuv ended after 0 pictures: a partial picture was dropped.\n'
  failed='Failed to read a frame from the input file.\n'
  for c in 0 3; do
    run -w 16x16 -c $c empty.yuv out.hevc; expect_text 1 "$failed"
    run -w 16x16 -c $c part.yuv out.hevc; expect_text 1 "$part$failed"
    printf '%q ' tolvcli -w 16x16 -c $c /dev/stdin out.hevc > cmd.txt
    timeout 120 "$cli" -w 16x16 -c $c /dev/stdin out.hevc < part.yuv > out.txt 2> err.txt; rc=$?
    check_stderr
    expect_text 1 "${part//part.yuv//dev/stdin}$failed"
  done
  [ -e out.hevc ] && fail "an output was made from an input without a picture"
  ;;

raw_pipe)
  # An input that cannot seek is read until its end.
  flat_frame 16 16 40 > three.yuv; flat_frame 16 16 80 >> three.yuv; flat_frame 16 16 120 >> three.yuv
  printf '%q ' tolvcli -w 16x16 -p yuv-dump=rec.yuv /dev/stdin out.hevc > cmd.txt
  timeout 120 "$cli" -w 16x16 -p yuv-dump=rec.yuv /dev/stdin out.hevc < <(cat three.yuv) > out.txt 2> err.txt
  rc=$?
  check_stderr
  expect_text 0 ''
  dump_frames rec.yuv 16 16 3
  # A partial picture at the end of a pipe is told as well.
  printf '%q ' tolvcli -w 16x16 /dev/stdin out.hevc > cmd.txt
  timeout 120 "$cli" -w 16x16 /dev/stdin out.hevc < <(cat three.yuv; head -c 100 three.yuv) > out.txt 2> err.txt
  rc=$?
  check_stderr
  expect_text 0 'Input /dev/stdin ended after 3 pictures: a partial picture was dropped.\n'
  ;;

stdout_pipe)
  # The stream on standard output, piped into a decoder: every message and
  # the progress line go to standard error, so the piped bytes are the stream
  # written to a file, and decode to the dump.
  gen clip.y4m -frames:v 16 -pix_fmt yuv420p -s 320x240
  printf '%q ' tolvcli -v -p yuv-dump=rec.yuv clip.y4m /dev/stdout > cmd.txt
  t0=$(date +%s%N)
  timeout 120 "$cli" -v -p yuv-dump=rec.yuv clip.y4m /dev/stdout 2> err.txt < /dev/null | tee piped.hevc |
    ffmpeg -nostdin -v error -y -f hevc -i - -fps_mode passthrough -f rawvideo -pix_fmt yuv420p dec.yuv > dec.err 2>&1
  rc=${PIPESTATUS[0]} dec_rc=${PIPESTATUS[2]} ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  check_stderr
  [ "$rc" -eq 0 ] || fail "tolvcli into a pipe: status $rc: $(cat err.txt)"
  [ "$dec_rc" -eq 0 ] && [ ! -s dec.err ] || fail "ffmpeg on the piped stream: $(head -c 300 dec.err)"
  # The progress line comes every 250 ms of encoding: a run this long shows it.
  if [ "$ms" -gt 1500 ] && ! grep -q 'Encoded : ' err.txt; then fail "no progress line on standard error"; fi
  dump_frames rec.yuv 320 240 16
  cmp -s dec.yuv rec.yuv || fail "the piped stream does not decode to the dump"
  run -p yuv-dump=rec.yuv clip.y4m file.hevc; expect_text 0 ''
  cmp -s piped.hevc file.hevc || fail "the piped stream differs from the stream written to a file"
  ;;

params)
  flat_frame 16 16 50 > in.yuv
  # fps=0 is no frame rate (level_warning), which an average bit rate cannot do without.
  run -w 16x16 -p "fps=-25" in.yuv out.hevc; expect_text 1 'Parameter error: fps: the frame rate must be positive, or 0 for none.\n'
  run -w 16x16 -p "rc=abr fps=0" in.yuv out.hevc; expect_text 1 'Parameter error: fps: rc=abr needs a frame rate (fps=0 gives none).\n'
  run -w 16x16 -p "no-such-parameter=1" in.yuv out.hevc
  expect_text 1 "Parameter error: invalid parameter 'no-such-parameter'.\n"
  run -w 16x16 -p "fps=25" in.yuv out.hevc; expect_text 0 ''
  # Settings that create refuses reach the user as an initialisation error.
  run -w 16x16 -p "bit-depth=10,10,8,8" in.yuv out.hevc
  expect_text 1 'Initialization error: the 8-bit build codes 8-bit samples only (bit-depth).\n'
  run -w 16x16 -p "cb-range=3,3" in.yuv out.hevc
  expect_text 1 'Initialization error: coding-tree blocks must be at least 16x16 (cb-range).\n'
  run -w 16x16 -p "yuv-dump=/nonexistent-dir/rec.yuv" in.yuv out.hevc
  expect_text 1 'Initialization error: cannot open YUV dump file /nonexistent-dir/rec.yuv: No such file or directory.\n'
  ;;

level_warning)
  # 16x16 coding-tree blocks are allowed below level 5 only. A 64x64 picture
  # fits level 4.1 up to 32640 pictures a second; above that the stream is
  # still coded, and standard error says once that it conforms to no level
  # and which coding-block range would. Nothing is said where a level fits.
  # Beyond level 6.2 the warning names what exceeds it: the picture, DPB or
  # frame rate, the "rc=abr" bit rate, or both. An "rc=abr" bit rate above
  # level 4.1's (50000 kbit/s) needs level 5 by itself, and the warning names it.
  { flat_frame 64 64 30; flat_frame 64 64 220; } > clip.yuv
  w16='Warning: 16x16 coding-tree blocks conform to no level at this picture size and rate'
  while IFS='|' read -r params warning; do
    run -w 64x64 -c 3 -p "$params" clip.yuv out.hevc; expect_text 0 "$warning"
    [ -s out.hevc ] || fail "$(cat cmd.txt): no stream written"
  done <<ROWS
fps=30 cb-range=3,4|
fps=32640 cb-range=3,4|
fps=32641 cb-range=3,4|$w16 (level 5 is announced); "cb-range=3,5" would conform.\n
fps=0 cb-range=3,4|
fps=32641 cb-range=4,4 bframes=2 ref=2|$w16 (level 5 is announced); "cb-range=4,5" would conform.\n
fps=70000 cb-range=3,4|$w16 (level 5.1 is announced); "cb-range=3,5" would conform.\n
fps=40000 cb-range=3,5|
rc=abr bitrate=50000 cb-range=3,4|
rc=abr bitrate=50001 cb-range=3,4|Warning: 16x16 coding-tree blocks conform to no level at the bit rate of 50001 kbit/s (level 5 is announced); "cb-range=3,5" would conform.\n
rc=abr bitrate=50001 fps=32641 cb-range=3,4|Warning: 16x16 coding-tree blocks conform to no level at the bit rate of 50001 kbit/s (level 5 is announced); "cb-range=3,5" would conform.\n
rc=abr bitrate=2000 fps=32641 cb-range=3,4|$w16 (level 5 is announced); "cb-range=3,5" would conform.\n
fps=2000000 cb-range=3,6|Warning: the picture size, DPB size or frame rate exceed level 6.2: the stream conforms to no level.\n
rc=abr bitrate=800001 cb-range=3,6|Warning: the bit rate of 800001 kbit/s exceeds level 6.2 (800000 kbit/s in its High tier): the stream conforms to no level.\n
fps=2000000 rc=abr bitrate=900000 cb-range=3,6|Warning: the picture size, DPB size or frame rate and the bit rate of 900000 kbit/s exceed level 6.2: the stream conforms to no level.\n
ROWS
  ;;

verbose)
  { flat_frame 64 64 30; flat_frame 64 64 220; } > clip.yuv
  run -v -w 64x64 -c 3 clip.yuv out.hevc
  [ "$rc" -eq 0 ] || fail "-v: status $rc"
  # A blank line before and after; progress lines only in between, the last
  # one overwritten after the drain with the count of pictures coded (with
  # their rate where the run was long enough for a progress line).
  [ -s out.txt ] && fail "-v: standard output is not empty"
  tr '\r' '#' < err.txt | tr '\n' '|' > flat.txt
  grep -qxE '\|\|(#Encoded : [0-9]+/3 \([0-9.]+%\) @ [0-9]+fps ETA [0-9.]+sec  )*#Encoded : 3( @ [0-9]+fps)? *\|\|' flat.txt ||
    fail "-v output: $(cat flat.txt)"
  run -v -n -a -w 64x64 clip.yuv out.hevc
  [ "$rc" -eq 0 ] || fail "-v -n -a: status $rc"
  tr '\r' '#' < err.txt | tr '\n' '|' > flat.txt
  grep -qxE '\|\|(#Encoded : [0-9]+/2 \([0-9.]+%\) @ [0-9]+fps ETA [0-9.]+sec  )*#Encoded : 2( @ [0-9]+fps)? *\|\|' flat.txt ||
    fail "-v -n -a output: $(cat flat.txt)"
  # A run of more than a quarter second: the progress line lags, the final
  # count does not, and it carries the rate.
  gen clip.y4m -frames:v 15 -pix_fmt yuv420p -s 320x240
  run -v clip.y4m out.hevc
  [ "$rc" -eq 0 ] || fail "-v clip.y4m: status $rc"
  tr '\r' '#' < err.txt | tr '\n' '|' > flat.txt
  if grep -q '#Encoded : [0-9]* @' flat.txt; then want='#Encoded : 15 @ [0-9]+fps *'; else want='#Encoded : 15 *'; fi
  grep -qxE "\|\|(#Encoded : [0-9]+ @ [0-9]+fps )*$want\|\|" flat.txt || fail "-v clip.y4m output: $(cat flat.txt)"
  ;;

long_run)
  # 1,000 pictures looped over a 10-picture clip use no more memory than 100,
  # and decode (FFmpeg and libde265) to the dump past the wrap of the 8-bit
  # picture-order-count LSBs, with each kind of key picture and B pictures.
  [ -x /usr/bin/time ] || { echo "skipped: no /usr/bin/time"; exit 77; }
  ffmpeg -v error -y -f lavfi -i testsrc2=size=32x32:rate=30 -frames:v 10 -pix_fmt yuv420p -f rawvideo t.yuv ||
    exit 1
  while IFS='|' read -r params; do
    for c in 100 1000; do
      printf '%q ' tolvcli -w 32x32 -c $c -p "$params yuv-dump=rec$c.yuv" t.yuv s$c.hevc > cmd.txt
      /usr/bin/time -f %M -o rss$c.txt "$cli" -w 32x32 -c $c -p "$params yuv-dump=rec$c.yuv" t.yuv s$c.hevc \
        > out.txt 2> err.txt < /dev/null
      rc=$?; check_stderr; expect_text 0 ''
    done
    r100=$(tail -n 1 rss100.txt) r1000=$(tail -n 1 rss1000.txt)
    # Peak resident sizes in KB: at most 1% + 512 KB apart.
    [ "$r1000" -le $(( r100 + r100 / 100 + 512 )) ] ||
      fail "\"$params\": peak memory $r1000 KB for 1000 pictures, $r100 KB for 100"
    dump_frames rec1000.yuv 32 32 1000
    libde265-dec265 -q -o d265.yuv s1000.hevc > d265.err 2>&1 < /dev/null || fail "\"$params\": libde265 failed: $(head -c 300 d265.err)"
    sed -i -e 's/\(frame [0-9]*\r\)*//' -e '/^nFrames decoded: [0-9]* (.* fps)$/d' d265.err
    [ -s d265.err ] && fail "\"$params\": libde265 says: $(head -c 300 d265.err)"
    ffmpeg -nostdin -v error -y -i s1000.hevc -fps_mode passthrough -f rawvideo -pix_fmt yuv420p dff.yuv > dff.err 2>&1 && [ ! -s dff.err ] ||
      fail "\"$params\": ffmpeg failed: $(head -c 300 dff.err)"
    cmp -s d265.yuv rec1000.yuv || fail "\"$params\": libde265 output differs from the dump"
    cmp -s dff.yuv rec1000.yuv || fail "\"$params\": ffmpeg output differs from the dump"
  done <<'ROWS'
key-frame-spacing=300 key-frame-type=0 bframes=3 ref=2
key-frame-spacing=300 key-frame-type=1 bframes=2 ref=1
key-frame-spacing=300 key-frame-type=2 bframes=1 ref=3
key-frame-spacing=0 bframes=4 ref=4
key-frame-spacing=37 key-frame-type=1 ref=1
ROWS
  ;;

oom)
  # Plane buffers beyond the address-space limit: "OOM" is told before the
  # exit. Sanitizer builds reserve too much address space for this.
  if ldd "$cli" 2>/dev/null | grep -q 'libasan\|libtsan'; then echo "skipped: sanitizer build"; exit 77; fi
  : > empty.yuv
  ( ulimit -v 300000 && run -w 16384x16384 empty.yuv out.hevc && expect_text 1 'OOM\n' && exit "$fails" ) ||
    fail "out-of-memory run"
  ;;

hm_gop_errors)
  # A GOP file that cannot be used is an initialisation error with its message.
  gen clip.yuv -frames:v 3 -pix_fmt yuv420p -f rawvideo
  e='Initialization error:'
  run -w 64x48 -p "hm-gop=missing.txt" clip.yuv out.hevc
  expect_text 1 "$e Failed to open missing.txt: No such file or directory.\n"
  printf 'Frame2: B 1 0 1.0 0 0 0 1 0\n' > number.txt
  run -w 64x48 -p "hm-gop=number.txt" clip.yuv out.hevc; expect_text 1 "$e Invalid GOP frame number 2.\n"
  printf '# a comment\nFrame1: b 1 0 1.0 0 0 0 1 0\n' > type.txt
  run -w 64x48 -p "hm-gop=type.txt" clip.yuv out.hevc; expect_text 1 "$e Invalid frame type b.\n"
  printf 'Frame1: P 1 0 1.0 0 0 0 1 3 -1 -2 x\n' > refpoc.txt
  run -w 64x48 -p "ref=3 hm-gop=refpoc.txt" clip.yuv out.hevc; expect_text 1 "$e Invalid reference POC.\n"
  # The limits of an entry and of the group.
  printf 'Frame1: P 1 0 1.0 0 0 0 1 2 -1 -2\n' > refs.txt
  run -w 64x48 -p "hm-gop=refs.txt" clip.yuv out.hevc; expect_text 1 "$e Invalid reference count 2 for ref=1.\n"
  printf 'Frame1: P 1 0 1.0 0 0 0 16 1 -1\n' > active.txt
  run -w 64x48 -p "hm-gop=active.txt" clip.yuv out.hevc; expect_text 1 "$e Invalid active reference count 16.\n"
  printf 'Frame1: P 1 0 1.0 0 0 0 1 1 -1\nFrame2: P 1 0 1.0 0 0 0 1 1 -1\n' > poc.txt
  run -w 64x48 -p "bframes=1 hm-gop=poc.txt" clip.yuv out.hevc; expect_text 1 "$e Invalid GOP POC 1.\n"
  run -w 64x48 -p "bframes=7 ref=4 hm-gop=$gop_dir/low_delay_4.txt" clip.yuv out.hevc
  expect_text 1 "$e Invalid GOP size 4 (8 needed).\n"
  # Eight entries for groups of four would wrap the references by eight.
  run -w 64x48 -p "bframes=3 ref=4 hm-gop=$gop_dir/random_access_8.txt" clip.yuv out.hevc
  expect_text 1 "$e Invalid GOP size 8 (4 needed).\n"
  # With CRA key frames every 8 pictures the group 2 4 1 3 would code the
  # leading picture 1 after the trailing picture 4 of the key picture 2;
  # without periodic key frames no picture of a group is a key picture.
  printf 'Frame1: P 2 0 1.0 0 0 0 1 1 -2\nFrame2: P 4 0 1.0 0 0 0 1 1 -2\nFrame3: B 1 0 1.0 0 0 0 1 2 -1 1\nFrame4: B 3 0 1.0 0 0 0 1 2 -1 1\n' > order.txt
  run -w 64x48 -p "bframes=3 ref=2 key-frame-spacing=8 hm-gop=order.txt" clip.yuv out.hevc
  expect_text 1 "$e Invalid GOP order: leading Frame3 (POC 1) after trailing Frame2 (POC 4) of key Frame1 (POC 2).\n"
  run -w 64x48 -p "bframes=3 ref=2 key-frame-spacing=0 hm-gop=order.txt" clip.yuv out.hevc; expect_text 0 ''
  # Seventeen entries are more than the largest group, as eight are more than four.
  for i in $(seq 17); do printf 'Frame%d: P %d 0 1.0 0 0 0 1 0\n' "$i" "$i"; done > seventeen.txt
  run -w 64x48 -p "bframes=15 ref=2 hm-gop=seventeen.txt" clip.yuv out.hevc
  expect_text 1 "$e Invalid GOP size 17 (16 needed).\n"
  # A group of I entries has no reference lists to code.
  printf 'Frame1: I 1 0 1.0 0 0 0 0 0\nFrame2: I 2 0 1.0 0 0 0 0 0\n' > intra.txt
  run -w 64x48 -p "bframes=1 ref=2 hm-gop=intra.txt" clip.yuv out.hevc; expect_text 1 "$e The GOP has no P or B entry.\n"
  # A file without an entry line: empty, comments only, or the input video itself.
  : > empty.txt
  printf '# Frame1: P 1 0 1.0 0 0 0 1 0\n\n' > comments.txt
  for f in empty.txt /dev/null comments.txt clip.yuv; do
    rm -f out.hevc
    run -w 64x48 -p "bframes=3 ref=2 hm-gop=$f" clip.yuv out.hevc; expect_text 1 "$e No GOP entries in $f.\n"
    [ -e out.hevc ] && fail "$(cat cmd.txt): out.hevc written"
  done
  # Reading is bounded (a device that never ends) and its errors are told with their reason.
  mkdir gopdir
  run -w 64x48 -p "bframes=3 ref=2 hm-gop=/dev/zero" clip.yuv out.hevc
  expect_text 1 "$e The GOP file /dev/zero is larger than 1048576 bytes.\n"
  run -w 64x48 -p "bframes=3 ref=2 hm-gop=gopdir" clip.yuv out.hevc; expect_text 1 "$e Failed to read gopdir: Is a directory.\n"
  ;;

hm_gop_order)
  # Coding order (POCs) and slice QPs (qp + the entry's offset) from the stream's headers.
  need_media CiscoVT2people_160x96_6fps.yuv
  trace() {
    ffmpeg -nostdin -i out.hevc -c copy -bsf:v trace_headers -f null - 2>&1 |
      awk '/init_qp_minus26/ {init = $NF} /nal_unit_type/ {poc = 0}
           /slice_pic_order_cnt_lsb/ {poc = $NF} /slice_qp_delta/ {printf "%s%d:%d", sep, poc, 26 + init + $NF; sep = " "}
           END {print ""}'
  }
  clip=$media/CiscoVT2people_160x96_6fps.yuv
  run -w 160x96 -c 18 -p "qp=30 bframes=7 ref=4 hm-gop=$gop_dir/random_access_8.txt" "$clip" out.hevc; expect_text 0 ''
  got=$(trace)
  want="0:30 8:31 4:32 2:33 1:34 3:34 6:33 5:34 7:34 16:31 12:32 10:33 9:34 11:34 14:33 13:34 15:34 17:34"
  [ "$got" = "$want" ] || fail "random access: $got, expected $want"
  run -w 160x96 -c 9 -p "qp=30 bframes=3 ref=4 hm-gop=$gop_dir/low_delay_4.txt" "$clip" out.hevc; expect_text 0 ''
  got=$(trace)
  want="0:30 1:33 2:32 3:33 4:31 5:33 6:32 7:33 8:31"
  [ "$got" = "$want" ] || fail "low delay: $got, expected $want"
  ;;

*)
  echo "unknown case $case_name"; exit 1 ;;
esac

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed in $case_name"; exit 1; }
echo "ok: $case_name"
