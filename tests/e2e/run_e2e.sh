#!/usr/bin/env bash
# One end-to-end case: encode a clip with tolvcli and a reconstruction dump,
# decode the stream with FFmpeg, with libde265 and with the reference decoder,
# and require every decoder to succeed (FFmpeg and libde265 silently) and to
# produce exactly the dumped pictures.
#
# usage: run_e2e.sh <tolvcli> <nal_reframe> <workdir> <media dir> <clip> <WxH> <frames> <params>
#                   [<lib_encode> <its options>]
#   clip: "media:<file>" (raw 4:2:0 in the media dir), "decoded:<file>" (a
#   file of the media dir that tolvcli decodes with FFmpeg), "gen:<lavfi source>" or
#   "graph:<lavfi graph>" (a whole filter graph; SIZE stands for WxH)
#   lib_encode: encode through the library interface instead, with options
#   such as "-s 2" (length prefixes of 2 bytes), "-k 3,5" (forced key pictures)
#   params "-": no parameter string at all (the default preset); without a
#   dump, the decoders must then agree with FFmpeg.
# The environment variable TOLV_REF_DECODER names the reference decoder; where
# it is unset or the program is absent, a case that passes the other checks
# ends as skipped (status 77), except under CI=true, where the decoder is
# always present and its absence fails the case.
# TOLV_E2E_NAL_TYPES, where set, lists the NAL unit types of the pictures in
# coding order (IDR, CRA, TRAIL_N, RASL_R, ...) that the stream must hold.
set -u
cli=$1 reframe=$2 work=$3 media=$4 clip=$5 size=$6 frames=$7 params=$8
lib=${9:-} lib_opts=${10:-}
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
w=${size%x*} h=${size#*x}
size_opt=(-w "$size")

case "$clip" in
  media:*)
    src="$media/${clip#media:}"
    [ -f "$src" ] || { echo "skipped: $src not present"; exit 77; } ;;
  decoded:*)
    src="$media/${clip#decoded:}" size_opt=()
    [ -f "$src" ] || { echo "skipped: $src not present"; exit 77; } ;;
  gen:*)
    src=input.yuv
    ffmpeg -v error -y -f lavfi -i "${clip#gen:}=size=${size}:rate=30" -frames:v "$frames" \
      -pix_fmt yuv420p -f rawvideo "$src" || { echo "cannot generate clip"; exit 1; } ;;
  graph:*)
    src=input.yuv g=${clip#graph:}
    ffmpeg -v error -y -f lavfi -i "${g//SIZE/$size}" -frames:v "$frames" \
      -pix_fmt yuv420p -f rawvideo "$src" || { echo "cannot generate clip"; exit 1; } ;;
  *) echo "bad clip $clip"; exit 1 ;;
esac

ref=rec.yuv
prefix=4
if [ -n "$lib" ]; then
  case " $lib_opts " in *" -s "*) prefix=$(echo "$lib_opts" | sed -n 's/.*-s \([0-9]\).*/\1/p') ;; esac
  echo "$lib $lib_opts -w $size -c $frames -p \"$params yuv-dump=rec.yuv\" $src s.hevc" > command.txt
  # shellcheck disable=SC2086
  "$lib" $lib_opts "${size_opt[@]}" -c "$frames" -p "$params yuv-dump=rec.yuv" "$src" s.hevc > cli.out 2>&1
elif [ "$params" = "-" ]; then
  params="" ref=dff.yuv
  echo "$cli ${size_opt[*]} -c $frames $src s.hevc" > command.txt
  "$cli" "${size_opt[@]}" -c "$frames" "$src" s.hevc > cli.out 2>&1
else
  echo "$cli ${size_opt[*]} -c $frames -p \"$params yuv-dump=rec.yuv\" $src s.hevc" > command.txt
  "$cli" "${size_opt[@]}" -c "$frames" -p "$params yuv-dump=rec.yuv" "$src" s.hevc > cli.out 2>&1
fi
rc=$?
if [ $rc -ne 0 ]; then echo "tolvcli failed ($rc):"; cat cli.out; exit 1; fi

# -b: samples of two bytes, which FFmpeg writes at the stream's bit depth
sample_bytes=1 pix_fmt=yuv420p
case " $lib_opts " in
  *" -b "*) depth=$(echo "$lib_opts" | sed -n 's/.*-b \([0-9]*\).*/\1/p'); sample_bytes=2 pix_fmt=yuv420p${depth}le ;;
esac
frame_bytes=$(( w * h * 3 / 2 * sample_bytes ))
expect=$(( frame_bytes * frames ))
[ "$ref" != rec.yuv ] || [ "$(stat -c %s rec.yuv)" -eq "$expect" ] || { echo "dump holds $(stat -c %s rec.yuv) bytes, expected $expect"; exit 1; }

avc=0
case " $lib_opts " in *" -s "*) avc=1 ;; esac
case " $params " in *" format=avc "*|*"format=avc;"*|*";format=avc"*) avc=1 ;; esac
annexb=s.hevc
if [ $avc -eq 1 ]; then
  "$reframe" s.hevc s_annexb.hevc "$prefix" || exit 1
  annexb=s_annexb.hevc
  # libde265 reads 4-byte prefixes only
  if [ "$prefix" -eq 4 ]; then
    libde265-dec265 -q -n -o d265.yuv s.hevc > d265.err 2>&1; r1=$?
  else
    libde265-dec265 -q -o d265.yuv s_annexb.hevc > d265.err 2>&1; r1=$?
  fi
  ffmpeg -v error -y -i s_annexb.hevc -fps_mode passthrough -f rawvideo -pix_fmt $pix_fmt dff.yuv > dff.err 2>&1; r2=$?
else
  libde265-dec265 -q -o d265.yuv s.hevc > d265.err 2>&1; r1=$?
  ffmpeg -v error -y -i s.hevc -fps_mode passthrough -f rawvideo -pix_fmt $pix_fmt dff.yuv > dff.err 2>&1; r2=$?
fi
# dec265 always writes its progress ("frame N" and a carriage return per 100
# frames) and its frame-count summary to stderr, also with -q.
sed -i -e 's/\(frame [0-9]*\r\)*//' -e '/^nFrames decoded: [0-9]* (.* fps)$/d' d265.err
fail=0
[ $r1 -eq 0 ] && [ ! -s d265.err ] || { echo "libde265 failed ($r1):"; head -20 d265.err; fail=1; }
[ $r2 -eq 0 ] && [ ! -s dff.err ] || { echo "ffmpeg failed ($r2):"; head -20 dff.err; fail=1; }
# The NAL unit types of the slice segments of a stream with start codes, in order.
nal_types() {
  od -An -v -tu1 "$1" | awk '
    BEGIN { split("TRAIL_N TRAIL_R TSA_N TSA_R STSA_N STSA_R RADL_N RADL_R RASL_N RASL_R", n, " ")
            n[20] = "IDR"; n[21] = "IDR_N_LP"; n[22] = "CRA" }
    { for (i = 1; i <= NF; i++) {
        b = $i
        if (head) { t = int(b / 2) % 64; if (t < 32) out = out (out == "" ? "" : " ") (t + 1 in n ? n[t + 1] : t); head = 0 }
        else if (b == 1 && zeros >= 2) head = 1
        zeros = b == 0 ? zeros + 1 : 0 } }
    END { print out }'
}
want_types=${TOLV_E2E_NAL_TYPES:-}
if [ -n "$want_types" ]; then
  got_types=$(nal_types "$annexb")
  [ "$got_types" = "$want_types" ] || { printf 'NAL unit types %s\n      expected %s\n' "$got_types" "$want_types"; fail=1; }
fi

compare() {  # decoded file, decoder name
  local size_d; size_d=$(stat -c %s "$1" 2>/dev/null || echo 0)
  if [ "$size_d" -ne "$expect" ]; then
    echo "$2 decoded $size_d bytes ($(( size_d / frame_bytes )) frames), expected $frames frames"; return 1
  fi
  local first; first=$(cmp "$1" "$ref" 2>/dev/null | awk '{print $5}' | tr -d ,)
  [ -z "$first" ] && return 0
  local off=$(( first - 1 )) f=$(( (first - 1) / frame_bytes )) r=$(( (first - 1) % frame_bytes / sample_bytes ))
  local plane=Y x y
  if [ $r -lt $(( w * h )) ]; then x=$(( r % w )); y=$(( r / w ))
  else r=$(( r - w * h )); plane=Cb
    if [ $r -ge $(( w * h / 4 )) ]; then r=$(( r - w * h / 4 )); plane=Cr; fi
    x=$(( r % (w / 2) )); y=$(( r / (w / 2) )); fi
  echo "$2 differs from $ref at byte $off: frame $f plane $plane x $x y $y"
  return 1
}
[ $fail -eq 0 ] && { compare d265.yuv libde265 || fail=1; compare dff.yuv ffmpeg || fail=1; }

# The reference decoder reads start codes only; it writes 8-bit samples with
# -d 8 and keeps the stream's bit depth (two bytes a sample) with -d 0.
hm=${TOLV_REF_DECODER:-}
skip=0
if [ -z "$hm" ] || [ ! -x "$hm" ]; then
  if [ "${CI:-}" = true ]; then
    echo "reference decoder ${hm:-(TOLV_REF_DECODER unset)} not present, but CI=true requires it"; fail=1
  else
    echo "reference decoder ${hm:-(TOLV_REF_DECODER unset)} not present"; skip=1
  fi
else
  hm_depth=8
  [ "$sample_bytes" -eq 1 ] || hm_depth=0
  "$hm" -b "$annexb" -o dhm.yuv -d $hm_depth > dhm.out 2>&1; r3=$?
  if [ $r3 -ne 0 ]; then echo "reference decoder failed ($r3):"; grep -v '^POC ' dhm.out | tail -20; fail=1
  else compare dhm.yuv "reference decoder" || fail=1; fi
fi
[ $fail -eq 0 ] && [ $skip -eq 1 ] && { cd / && rm -rf "$work"; echo "skipped: FFmpeg and libde265 passed, the reference decoder did not run"; exit 77; }
[ $fail -eq 0 ] && { cd / && rm -rf "$work"; echo ok; exit 0; }
echo "kept in $work; command: $(cat command.txt)"
exit 1
