#!/usr/bin/env bash
# Which settings to pick: the presets "quality=0", "quality=25" (the default)
# and "quality=40", each alone and with the random-access GOP file
# (examples/gop/random_access_8.txt with "bframes=7 ref=4"), and
# "quality=25" with the GOP file and "hm-me=1", against x265 --preset
# ultrafast, medium and veryslow single-threaded (--pools none
# --frame-threads 1 --no-wpp) at the same QPs, on camera-like clips
# (bench/camera_clip.sh) of 352x288, 1280x720 and 1920x1080 (a slow pan),
# 30 pictures each by default. Prints a markdown table for the README:
# processor seconds summed over the QPs, that time relative to x265 medium's,
# and the BD-rate on PSNR-Y against x265 medium (negative: fewer bits at
# equal PSNR-Y). A second table takes fast camera motion (a 1920x1080
# driving-like clip: zooming in while panning) with the presets whose motion
# search the GOP file changes, and gives their bits and PSNR-Y at the highest
# QP besides.
#
# The encodes run as parallel jobs: the processor time of each process is
# what is measured, which the other jobs disturb far less than its wall time
# (keep the jobs below the idle processors all the same). At the defaults it
# takes some 6500 processor seconds, 40 minutes with 3 jobs on an idle
# machine; quality=40 is half of it, x265 veryslow a tenth.
#
# usage: bench/settings_table.sh [options] <tolvcli>
#   -j jobs     parallel encodes (default 3)
#   -f frames   pictures per clip (default 30)
#   -r runs     encodes of each point, the least time kept (default 1)
#   -q "qps"    QPs (default "22 27 32 37")
#   -c "clips"  among cif 720p 1080p drive (default all four)
#   -x          leave x265 veryslow out (the slowest yardstick)
#   -k dir      keep the per-encode results (time bytes PSNR-Y) in dir; those
#               found there already are not encoded again (to resume a run or
#               print its tables again: use the same binary and options)
#   MEDIA: the clip folder (default ../shared/media next to the repository)
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
jobs=3 frames=30 runs=1 qps=(22 27 32 37) clips=(cif 720p 1080p drive) veryslow=1 keep=""
while getopts "j:f:r:q:c:xk:" o; do
  case $o in
  j) jobs=$OPTARG ;;
  f) frames=$OPTARG ;;
  r) runs=$OPTARG ;;
  q) read -r -a qps <<< "$OPTARG" ;;
  c) read -r -a clips <<< "$OPTARG" ;;
  x) veryslow=0 ;;
  k) keep=$OPTARG ;;
  *) sed -n '2,33p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || { sed -n '2,33p' "$0"; exit 2; }
cli=$(realpath "$1")
[ -x "$cli" ] || { echo "not a program: $cli"; exit 1; }
command -v ffmpeg > /dev/null || { echo "ffmpeg is needed"; exit 1; }
command -v x265 > /dev/null || { echo "x265 is needed (the yardstick and the BD-rate reference)"; exit 1; }
gop=$root/examples/gop/random_access_8.txt
[ -f "$gop" ] || { echo "no GOP file at $gop"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
res=${keep:-$work/res}
mkdir -p "$res"
start=$(date +%s)

declare -A SIZE KIND NAME
SIZE[cif]=352x288 SIZE[720p]=1280x720 SIZE[1080p]=1920x1080 SIZE[drive]=1920x1080
KIND[cif]=pan KIND[720p]=pan KIND[1080p]=pan KIND[drive]=drive
NAME[cif]="CIF 352x288" NAME[720p]="720p" NAME[1080p]="1080p" NAME[drive]="1080p fast motion"
ra="hm-gop=$gop bframes=7 ref=4"
# id|row label|encoder|parameters|weight (a guess of the time, for the job order)
settings=(
  "q0|quality=0|tolv|quality=0|0.15"
  "q0ra|quality=0 + GOP|tolv|quality=0 $ra|0.2"
  "q25|quality=25 (default)|tolv|quality=25|1"
  "q25ra|quality=25 + GOP|tolv|quality=25 $ra|1"
  "q25rame|quality=25 + GOP + hm-me=1|tolv|quality=25 $ra hm-me=1|1.7"
  "q40|quality=40|tolv|quality=40|10"
  "q40ra|quality=40 + GOP|tolv|quality=40 $ra|5"
  "xuf|x265 ultrafast|x265|ultrafast|0.1"
  "xmed|x265 medium|x265|medium|0.45"
  "xvs|x265 veryslow|x265|veryslow|3.2"
)
drive_rows=(q25 q25ra q25rame xmed)
wanted() {  # clip id -> whether the table has that point
  [ "$2" = xvs ] && [ $veryslow = 0 ] && return 1
  [ "$1" = drive ] || return 0
  [[ " ${drive_rows[*]} " == *" $2 "* ]]
}
setting() { local s; for s in "${settings[@]}"; do [ "${s%%|*}" = "$1" ] && { echo "$s"; return; }; done; }

for c in "${clips[@]}"; do
  [ -n "${SIZE[$c]:-}" ] || { echo "unknown clip $c (cif 720p 1080p drive)"; exit 2; }
  MEDIA=${MEDIA:-$root/../shared/media} "$here/camera_clip.sh" "${SIZE[$c]}" "$frames" "$work/$c.yuv" "${KIND[$c]}" ||
    exit 1
done

# one clip id qp: the least processor time of $runs encodes, the bytes and
# the PSNR-Y of the decoded stream, into $res/<clip>_<id>_<qp>
one() {
  local c=$1 id=$2 qp=$3 size=${SIZE[$1]} enc params k best="" t cmd
  IFS='|' read -r _ _ enc params _ <<< "$(setting "$id")"
  local out=$work/${c}_${id}_$qp.hevc
  if [ "$enc" = x265 ]; then
    cmd=(x265 --preset "$params" --qp "$qp" --pools none --frame-threads 1 --no-wpp --input-res "$size"
         --fps 30 --frames "$frames" --input "$work/$c.yuv" -o "$out")
  else
    cmd=("$cli" -n -w "$size" -c "$frames" -p "$params qp=$qp" "$work/$c.yuv" "$out")
  fi
  for ((k = 0; k < runs; k++)); do
    /usr/bin/time -f "%U %S" -o "$out.time" "${cmd[@]}" > "$out.log" 2>&1 ||
      { echo "failed: ${cmd[*]}" >&2; tail -3 "$out.log" >&2; return; }
    t=$(awk '{ print $1 + $2 }' "$out.time")
    best=$(awk -v t="$t" -v b="$best" 'BEGIN { print (b == "" || t < b) ? t : b }')
  done
  # decode to raw pictures (passed through unchanged, every one of them) and
  # pair them with the source by position
  local w=${size%x*} h=${size#*x} psnr
  ffmpeg -v error -y -i "$out" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$out.yuv" ||
    { echo "cannot decode $out" >&2; return; }
  [ "$(stat -c %s "$out.yuv")" = $((w * h * 3 / 2 * frames)) ] ||
    { echo "$out does not decode to $frames pictures" >&2; return; }
  psnr=$(ffmpeg -hide_banner -s "$size" -pix_fmt yuv420p -f rawvideo -i "$out.yuv" \
           -s "$size" -pix_fmt yuv420p -f rawvideo -i "$work/$c.yuv" -lavfi "[0:v][1:v]psnr" \
           -fps_mode passthrough -f null - 2>&1 | sed -n 's/.*PSNR y:\([0-9.inf]*\).*/\1/p' | tail -1)
  rm -f "$out.yuv"
  echo "$best $(stat -c %s "$out") $psnr" > "$res/${c}_${id}_$qp"
}

# the jobs, longest first so that the pool ends together
list=()
for c in "${clips[@]}"; do
  size=${SIZE[$c]}
  for s in "${settings[@]}"; do
    IFS='|' read -r id _ _ _ wgt <<< "$s"
    wanted "$c" "$id" || continue
    for qp in "${qps[@]}"; do
      list+=("$(echo "${size%x*} * ${size#*x} * $wgt * (52 - $qp)" | bc -l)|$c|$id|$qp")
    done
  done
done
mapfile -t list < <(printf '%s\n' "${list[@]}" | sort -t'|' -k1,1gr)
load0=$(cut -d' ' -f1-3 /proc/loadavg)
echo "$cli ($(sha1sum < "$cli" | cut -c1-12)), x265 $(x265 --version 2>&1 | sed -n 's/.*version //p' | head -1)" >&2
echo "${#list[@]} encodes of $frames pictures, $jobs at a time; load average $load0" >&2
n=0
for j in "${list[@]}"; do
  IFS='|' read -r _ c id qp <<< "$j"
  [ -n "$keep" ] && [ -s "$res/${c}_${id}_$qp" ] && continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  n=$((n + 1))
  [ $((n % 10)) = 0 ] && echo "  started $n of ${#list[@]} ($(( ($(date +%s) - start) / 60 )) min)" >&2
  one "$c" "$id" "$qp" &
done
wait
load1=$(cut -d' ' -f1-3 /proc/loadavg)

# the tables, from the per-encode results
minutes=$(( ($(date +%s) - start) / 60 ))
ids=() labels=()
for s in "${settings[@]}"; do
  IFS='|' read -r id label _ _ _ <<< "$s"
  wanted cif "$id" && { ids+=("$id"); labels+=("$label"); }
done
names=()
for c in "${clips[@]}"; do names+=("${NAME[$c]}"); done
HERE=$here RES=$res CLIPS="${clips[*]}" QPS="${qps[*]}" IDS="${ids[*]}" DRIVE_IDS="${drive_rows[*]}" FRAMES=$frames \
  GOP=$(realpath --relative-to="$root" "$gop") python3 - "${labels[@]}" -- "${names[@]}" <<'EOF'
import os, sys
sys.path.insert(0, os.environ.get("HERE", "."))
from bd_rate import bd_rate
args = sys.argv[1:]
labels, names = args[:args.index("--")], args[args.index("--") + 1:]
env = os.environ
clips, qps, ids = env["CLIPS"].split(), env["QPS"].split(), env["IDS"].split()
label = dict(zip(ids, labels))
name = dict(zip(clips, names))
def point(c, i, q):
    try:
        t, b, p = open(os.path.join(env["RES"], "%s_%s_%s" % (c, i, q))).read().split()
        return float(t), int(b), p
    except (OSError, ValueError):
        return None
print("Per encode: clip setting QP processor-seconds bytes PSNR-Y")
for c in clips:
    for i in (env["DRIVE_IDS"].split() if c == "drive" else ids):
        for q in qps:
            r = point(c, i, q)
            print(c, i, q, "%.2f %d %s" % r if r else "failed")
def cell(c, i):
    pts, ref = [point(c, i, q) for q in qps], [point(c, "xmed", q) for q in qps]
    if None in pts:
        return "failed | - |"
    t = sum(p[0] for p in pts)
    if None in ref:
        return "%.1f s | - |" % t
    curve = lambda ps: " ".join("%d %s" % (p[1], p[2]) for p in ps)
    bd = "reference" if i == "xmed" else bd_rate(curve(ref), curve(pts))
    return "%.1f s (%.2fx) | %s |" % (t, t / sum(p[0] for p in ref), bd)
def table(cs, rows):
    print("| settings |" + "".join(" %s: time | BD-rate |" % name[c] for c in cs))
    print("|---|" + "---:|---:|" * len(cs))
    for i in rows:
        print("| %s |" % label[i] + "".join(" " + cell(c, i) for c in cs))
print()
print("Processor seconds for the QPs %s together (one encode of %s pictures at each), in brackets" % (" ".join(qps), env["FRAMES"]))
print("relative to x265 medium's; BD-rate on PSNR-Y against x265 medium (negative: fewer bits at equal")
print("PSNR-Y). x265 single-threaded (--pools none --frame-threads 1 --no-wpp); GOP: hm-gop=%s bframes=7 ref=4." % env["GOP"])
print()
plain = [c for c in clips if c != "drive"]
if plain:
    table(plain, ids)
if "drive" in clips:
    rows = env["DRIVE_IDS"].split()
    print()
    print("Fast camera motion (%s, zooming in while panning):" % name["drive"])
    print()
    table(["drive"], rows)
    q = max(qps, key=int)
    print()
    print("At QP %s on that clip:" % q)
    print()
    print("| settings | bytes | PSNR-Y (dB) | bytes against quality=25 + GOP | PSNR-Y against quality=25 + GOP |")
    print("|---|---:|---:|---:|---:|")
    base = point("drive", "q25ra", q)
    for i in rows:
        r = point("drive", i, q)
        if r is None:
            print("| %s | failed | | | |" % label[i])
        elif base is None:
            print("| %s | %d | %.2f | | |" % (label[i], r[1], float(r[2])))
        else:
            print("| %s | %d | %.2f | %+.1f%% | %+.2f dB |" % (label[i], r[1], float(r[2]),
                  (r[1] / base[1] - 1) * 100, float(r[2]) - float(base[2])))
EOF
echo
echo "($minutes minutes with $jobs jobs; load average $load0 at the start, $load1 at the end;"
echo " $(nproc) processors)"
