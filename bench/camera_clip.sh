#!/usr/bin/env bash
# Camera-like raw 4:2:0 content of any size for the benchmarks, made with
# FFmpeg from a real clip (../shared/media/MR2_TANDBERG_E.264, a hand-held
# camera; FFmpeg's testsrc2 pattern without it) averaged with a moving
# Mandelbrot zoom for detail:
#   pan    the real clip scaled to 5/4 of the picture and panned across it
#          (4 samples a picture to the right, 2 down): a slow camera pan
#   drive  the blend of both scaled to 5/4 and zoomed into by 3% a picture
#          while panning 6 samples a picture and shaking: fast camera motion
#          with everything in the picture moving, as from a car driving on
#          (up to some 35 samples a picture at the edges of a 1080p picture)
# Checks that the file holds the pictures asked for.
#
# usage: bench/camera_clip.sh WxH frames out.yuv [pan|drive]
#   MEDIA: the clip folder (default ../shared/media next to the repository)
set -u
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 3 ] || { sed -n '2,15p' "$0"; exit 2; }
size=$1 n=$2 out=$3 kind=${4:-pan}
w=${size%x*} h=${size#*x}
media=${MEDIA:-$here/../../shared/media}
if [ -f "$media/MR2_TANDBERG_E.264" ]; then
  real=(-i "$media/MR2_TANDBERG_E.264")
else
  real=(-f lavfi -i "testsrc2=size=352x288:rate=30")
fi
W=$((w * 5 / 4 / 2 * 2)) H=$((h * 5 / 4 / 2 * 2))
case $kind in
pan)
  graph="[0:v]scale=$W:$H,crop=$w:$h:'n*4':'n*2'[a];[a][1:v]blend=all_mode=average:all_opacity=0.25"
  detail=$size ;;
drive)
  graph="[0:v]scale=$W:$H[a];[a][1:v]blend=all_mode=average:all_opacity=0.25,"
  graph+="zoompan=z='1+0.03*on':x='iw/2-iw/zoom/2+on*6':y='ih/2-ih/zoom/2+8*sin(on)':d=1:s=$size:fps=30"
  detail=${W}x$H ;;
*) echo "unknown kind $kind (pan or drive)"; exit 2 ;;
esac
ffmpeg -v error -y "${real[@]}" -f lavfi -i "mandelbrot=size=$detail:rate=30" -filter_complex "$graph" \
  -frames:v "$n" -fps_mode passthrough -pix_fmt yuv420p -f rawvideo "$out" || exit 1
got=$(stat -c %s "$out")
[ "$got" = $((w * h * 3 / 2 * n)) ] || { echo "$out: $((got / (w * h * 3 / 2))) pictures, not $n"; exit 1; }
