#!/usr/bin/env bash
# Which settings to pick: the presets "quality=0", "quality=25" (the default)
# and "quality=40", each alone and with the random-access GOP file
# (examples/gop/random_access_8.txt with "bframes=7 ref=4"), "quality=25"
# with the GOP file and "hm-me=1", and single changes to the presets 0 and 25
# (what their distance to x265 is made of: a second reference, B pictures,
# no full rate-distortion trials, larger coding-tree blocks), against x265
# --preset ultrafast, medium and veryslow single-threaded (--pools none
# --frame-threads 1 --no-wpp) at the same QPs. Clips:
#   cif 720p 1080p  camera-like content (bench/camera_clip.sh, a slow pan) of
#                   352x288, 1280x720 and 1920x1080, 30 pictures by default
#   p160 p320       the real camera clips of MEDIA at their own sizes, 160x96
#                   (5 pictures) and 320x192 (9 pictures)
#   mr2 men640      the real H.264 clips of MEDIA decoded: 176x144 (30
#                   pictures by default, as -f) and 640x320 (9 pictures)
#   drive           fast camera motion (a 1920x1080 driving-like clip:
#                   zooming in while panning) with the presets whose motion
#                   search the GOP file changes; its table gives their bits
#                   and PSNR-Y at the highest QP besides
# Prints markdown tables for the README: processor seconds (user + system of
# the encoding process) summed over the QPs, that time relative to x265
# medium's, and the BD-rate on PSNR-Y against x265 medium (negative: fewer
# bits at equal PSNR-Y).
#
# Everything is measured in one run. Each job is one clip at one QP: all the
# settings of the table, x265 taking its turns among tolv's, encode one after
# the other pinned to one processor (taskset), so that every ratio compares
# encodes of the same processor in the same minutes. The jobs run in parallel,
# on the processors given (by default the last ones of the machine), longest
# first. The load average of the machine is sampled every 15 seconds through
# the run and printed with the tables; the per-encode results carry the run
# they come from, and a table that mixes runs (a resumed -k) marks each row's.
# At the defaults it takes some 10000 processor seconds, 32 minutes with 6 jobs
# (on 16 processors under a load average of 10 to 31); quality=40 is more than
# half of it, x265 veryslow a ninth.
#
# usage: bench/settings_table.sh [options] <tolvcli>
#   -j jobs     parallel jobs, each on its own processor (default 3)
#   -P "cpus"   the processors to pin the jobs to (default the last jobs ones)
#   -f frames   pictures of the generated clips and of mr2 (default 30)
#   -r runs     encodes of each point, the least time kept (default 1)
#   -R runs     the same for the small real clips p160 p320 mr2 men640
#               (default 3: their encodes are short)
#   -q "qps"    QPs (default "22 27 32 37")
#   -c "clips"  among cif 720p 1080p p160 p320 mr2 men640 drive (default all)
#   -x          leave x265 veryslow out (the slowest yardstick)
#   -v          leave the single-change rows out
#   -k dir      keep the per-encode results (time bytes PSNR-Y run) in dir;
#               those found there already are not encoded again (to resume a
#               run or print its tables again: use the same binary and
#               options; the resumed rows are then marked with their run)
#   MEDIA: the clip folder (default ../shared/media next to the repository)
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
usage() { sed -n '2,52p' "$0"; exit 2; }
sampler="" jobs=3 cpus="" frames=30 runs=1 rruns=3 qps=(22 27 32 37) veryslow=1 variants=1 keep=""
clips=(cif 720p 1080p p160 p320 mr2 men640 drive)
while getopts "j:P:f:r:R:q:c:xvk:" o; do
  case $o in
  j) jobs=$OPTARG ;;
  P) cpus=$OPTARG ;;
  f) frames=$OPTARG ;;
  r) runs=$OPTARG ;;
  R) rruns=$OPTARG ;;
  q) read -r -a qps <<< "$OPTARG" ;;
  c) read -r -a clips <<< "$OPTARG" ;;
  x) veryslow=0 ;;
  v) variants=0 ;;
  k) keep=$OPTARG ;;
  *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || usage
cli=$(realpath "$1")
[ -x "$cli" ] || { echo "not a program: $cli"; exit 1; }
for t in ffmpeg x265 taskset python3; do
  command -v $t > /dev/null || { echo "$t is needed"; exit 1; }
done
gop=$root/examples/gop/random_access_8.txt
[ -f "$gop" ] || { echo "no GOP file at $gop"; exit 1; }
media=${MEDIA:-$root/../shared/media}
if [ -n "$cpus" ]; then
  read -r -a cpu <<< "$cpus"
else
  n=$(nproc)
  cpu=()
  for ((k = n - jobs; k < n; k++)); do cpu+=($((k < 0 ? 0 : k))); done
fi
[ ${#cpu[@]} -ge "$jobs" ] || { echo "-P names ${#cpu[@]} processors for $jobs jobs"; exit 2; }
work=$(mktemp -d)
trap 'kill $sampler 2> /dev/null; rm -rf "$work"' EXIT
res=${keep:-$work/res}
mkdir -p "$res"
start=$(date +%s)
run=$(date -u +%Y%m%dT%H%M%SZ)

declare -A SIZE KIND NAME FR RUNS
SIZE[cif]=352x288 SIZE[720p]=1280x720 SIZE[1080p]=1920x1080 SIZE[drive]=1920x1080
SIZE[p160]=160x96 SIZE[p320]=320x192 SIZE[mr2]=176x144 SIZE[men640]=640x320
KIND[cif]=pan KIND[720p]=pan KIND[1080p]=pan KIND[drive]=drive
KIND[p160]=CiscoVT2people_160x96_6fps.yuv KIND[p320]=CiscoVT2people_320x192_12fps.yuv
KIND[mr2]=MR2_TANDBERG_E.264 KIND[men640]=Cisco_Men_whisper_640x320_CABAC_Bframe_9.264
NAME[cif]="CIF 352x288" NAME[720p]="720p" NAME[1080p]="1080p" NAME[drive]="1080p fast motion"
NAME[p160]="people 160x96" NAME[p320]="people 320x192" NAME[mr2]="MR2 176x144" NAME[men640]="men 640x320"
FR[cif]=$frames FR[720p]=$frames FR[1080p]=$frames FR[drive]=$frames
FR[p160]=5 FR[p320]=9 FR[mr2]=$((frames < 300 ? frames : 300)) FR[men640]=9
for c in cif 720p 1080p drive; do RUNS[$c]=$runs; done
for c in p160 p320 mr2 men640; do RUNS[$c]=$rruns; done
real_clips=(p160 p320 mr2 men640)
ra="hm-gop=$gop bframes=7 ref=4"
# id|row label|encoder|parameters|weight (a guess of the time, for the job
# order); within a job the settings encode in this order, x265 among them
settings=(
  "xuf|x265 ultrafast|x265|ultrafast|0.1"
  "q0|quality=0|tolv|quality=0|0.15"
  "q0ra|quality=0 + GOP|tolv|quality=0 $ra|0.2"
  "q0cb|quality=0 cb-range=4,6|tolv|quality=0 cb-range=4,6|0.2"
  "xmed|x265 medium|x265|medium|0.45"
  "q25|quality=25 (default)|tolv|quality=25|1"
  "q25ra|quality=25 + GOP|tolv|quality=25 $ra|1"
  "q25rame|quality=25 + GOP + hm-me=1|tolv|quality=25 $ra hm-me=1|1.7"
  "q25ref|quality=25 ref=2|tolv|quality=25 ref=2|1.2"
  "q25b|quality=25 bframes=3|tolv|quality=25 bframes=3|1.8"
  "q25rdo|quality=25 rdo=0|tolv|quality=25 rdo=0|0.5"
  "q25cb|quality=25 cb-range=3,6|tolv|quality=25 cb-range=3,6|1.6"
  "xvs|x265 veryslow|x265|veryslow|3.2"
  "q40|quality=40|tolv|quality=40|10"
  "q40ra|quality=40 + GOP|tolv|quality=40 $ra|5"
)
variant_rows=" q0cb q25ref q25b q25rdo q25cb "
drive_rows=(q25 q25ra q25rame xmed)
wanted() {  # clip id -> whether the table has that point
  [ "$2" = xvs ] && [ $veryslow = 0 ] && return 1
  [ $variants = 0 ] && [[ "$variant_rows" == *" $2 "* ]] && return 1
  [ "$1" = drive ] || return 0
  [[ " ${drive_rows[*]} " == *" $2 "* ]]
}
setting() { local s; for s in "${settings[@]}"; do [ "${s%%|*}" = "$1" ] && { echo "$s"; return; }; done; }

for c in "${clips[@]}"; do
  [ -n "${SIZE[$c]:-}" ] || { echo "unknown clip $c (cif 720p 1080p p160 p320 mr2 men640 drive)"; exit 2; }
  size=${SIZE[$c]} w=${SIZE[$c]%x*} h=${SIZE[$c]#*x} n=${FR[$c]}
  case ${KIND[$c]} in
  pan | drive)
    MEDIA=$media "$here/camera_clip.sh" "$size" "$n" "$work/$c.yuv" "${KIND[$c]}" || exit 1 ;;
  *.yuv)
    head -c $((w * h * 3 / 2 * n)) "$media/${KIND[$c]}" > "$work/$c.yuv" ;;
  *)
    ffmpeg -v error -y -i "$media/${KIND[$c]}" -frames:v "$n" -fps_mode passthrough -pix_fmt yuv420p \
      -f rawvideo "$work/$c.yuv" || exit 1 ;;
  esac
  [ "$(stat -c %s "$work/$c.yuv")" = $((w * h * 3 / 2 * n)) ] ||
    { echo "$c: no $n pictures of $size from ${KIND[$c]} in $media"; exit 1; }
done

# cputime command...: runs it and prints the processor seconds (user + system,
# to the microsecond) of the process; fails with the command
cputime() {
  python3 -c '
import os, sys
pid = os.fork()
if pid == 0:
    fd = os.open(os.devnull, os.O_WRONLY); os.dup2(fd, 1); os.dup2(fd, 2)
    try: os.execvp(sys.argv[1], sys.argv[1:])
    finally: os._exit(127)
_, status, ru = os.wait4(pid, 0)
print("%.4f" % (ru.ru_utime + ru.ru_stime))
sys.exit(0 if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 else 1)' "$@"
}

# unit processor clip qp: every setting of the clip at that QP, in the order of
# the settings, pinned to the processor, $RUNS times over (the least time of
# each kept); then the bytes and the PSNR-Y of the decoded streams, into
# $res/<clip>_<id>_<qp> as "time bytes PSNR-Y run"
unit() {
  local p=$1 c=$2 qp=$3 size=${SIZE[$2]} n=${FR[$2]} s id enc params k t out
  local -a ids=() cmd
  local -A best=()
  for s in "${settings[@]}"; do
    id=${s%%|*}
    wanted "$c" "$id" || continue
    [ -n "$keep" ] && [ -s "$res/${c}_${id}_$qp" ] && continue
    ids+=("$id")
  done
  for ((k = 0; k < ${RUNS[$c]}; k++)); do
    for id in "${ids[@]}"; do
      IFS='|' read -r _ _ enc params _ <<< "$(setting "$id")"
      out=$work/${c}_${id}_$qp.hevc
      if [ "$enc" = x265 ]; then
        cmd=(x265 --preset "$params" --qp "$qp" --pools none --frame-threads 1 --no-wpp --input-res "$size"
             --fps 30 --frames "$n" --input "$work/$c.yuv" -o "$out")
      else
        cmd=("$cli" -n -w "$size" -c "$n" -p "$params qp=$qp" "$work/$c.yuv" "$out")
      fi
      t=$(cputime taskset -c "$p" "${cmd[@]}") || { echo "failed: ${cmd[*]}" >&2; best[$id]=failed; continue; }
      [ "${best[$id]:-}" = failed ] && continue
      best[$id]=$(awk -v t="$t" -v b="${best[$id]:-}" 'BEGIN { print (b == "" || t < b) ? t : b }')
    done
  done
  # decode to raw pictures (passed through unchanged, every one of them) and
  # pair them with the source by position
  local w=${size%x*} h=${size#*x} psnr
  for id in "${ids[@]}"; do
    [ "${best[$id]:-failed}" = failed ] && continue
    out=$work/${c}_${id}_$qp.hevc
    ffmpeg -v error -y -i "$out" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$out.yuv" ||
      { echo "cannot decode $out" >&2; continue; }
    [ "$(stat -c %s "$out.yuv")" = $((w * h * 3 / 2 * n)) ] ||
      { echo "$out does not decode to $n pictures" >&2; continue; }
    psnr=$(ffmpeg -hide_banner -s "$size" -pix_fmt yuv420p -f rawvideo -i "$out.yuv" \
             -s "$size" -pix_fmt yuv420p -f rawvideo -i "$work/$c.yuv" -lavfi "[0:v][1:v]psnr" \
             -fps_mode passthrough -f null - 2>&1 | sed -n 's/.*PSNR y:\([0-9.inf]*\).*/\1/p' | tail -1)
    rm -f "$out.yuv"
    echo "${best[$id]} $(stat -c %s "$out") $psnr $run" > "$res/${c}_${id}_$qp"
  done
}

# the jobs (a clip at a QP), longest first so that the pool ends together
list=()
for c in "${clips[@]}"; do
  size=${SIZE[$c]}
  for qp in "${qps[@]}"; do
    wgt=0
    for s in "${settings[@]}"; do
      IFS='|' read -r id _ _ _ g <<< "$s"
      wanted "$c" "$id" && wgt="$wgt + $g"
    done
    list+=("$(echo "${size%x*} * ${size#*x} * ${FR[$c]} * ${RUNS[$c]} * ($wgt) * (52 - $qp)" | bc -l)|$c|$qp")
  done
done
printf '%s\n' "${list[@]}" | sort -t'|' -k1,1gr > "$work/queue"
echo 0 > "$work/next"
next_job() {  # prints the next line of the queue, nothing at its end
  local i
  {
    flock 9
    i=$(cat "$work/next")
    echo $((i + 1)) > "$work/next"
  } 9> "$work/lock"
  sed -n "$((i + 1))p" "$work/queue"
}
sampler() { while :; do echo "$(date +%s) $(cut -d' ' -f1 /proc/loadavg)" >> "$res/load_$run"; sleep 15; done; }
sampler &
sampler=$!
echo "$cli ($(sha1sum < "$cli" | cut -c1-12)), x265 $(x265 --version 2>&1 | sed -n 's/.*version //p' | head -1)" >&2
echo "${#list[@]} jobs, $jobs at a time on the processors ${cpu[*]:0:$jobs}; load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for ((k = 0; k < jobs; k++)); do
  (
    while j=$(next_job) && [ -n "$j" ]; do
      IFS='|' read -r _ c qp <<< "$j"
      unit "${cpu[$k]}" "$c" "$qp"
      echo "  done $c QP $qp on processor ${cpu[$k]} ($(( ($(date +%s) - start) / 60 )) min)" >&2
    done
  ) &
done
wait $(jobs -p | grep -v "^$sampler\$")
kill $sampler 2> /dev/null
echo "$(date +%s) $(cut -d' ' -f1 /proc/loadavg)" >> "$res/load_$run"
minutes=$(( ($(date +%s) - start) / 60 ))
echo "$run $minutes $jobs $(nproc)" > "$res/info_$run"

# the tables, from the per-encode results
ids=() labels=()
for s in "${settings[@]}"; do
  IFS='|' read -r id label _ _ _ <<< "$s"
  wanted cif "$id" && { ids+=("$id"); labels+=("$label"); }
done
names=() counts=()
for c in "${clips[@]}"; do names+=("${NAME[$c]}"); counts+=("${FR[$c]}"); done
# rows in the printed order: tolv's, then x265's
order=(q0 q0cb q0ra q25 q25ref q25b q25rdo q25cb q25ra q25rame q40 q40ra xuf xmed xvs)
HERE=$here RES=$res CLIPS="${clips[*]}" QPS="${qps[*]}" IDS="${ids[*]}" ORDER="${order[*]}" \
  DRIVE_IDS="${drive_rows[*]}" REAL="${real_clips[*]}" COUNTS="${counts[*]}" RUNS="$runs $rruns" \
  GOP=$(realpath --relative-to="$root" "$gop") python3 - "${labels[@]}" -- "${names[@]}" <<'EOF'
import os, sys, glob, statistics, time
sys.path.insert(0, os.environ.get("HERE", "."))
from bd_rate import bd_rate
args = sys.argv[1:]
labels, names = args[:args.index("--")], args[args.index("--") + 1:]
env = os.environ
clips, qps, ids = env["CLIPS"].split(), env["QPS"].split(), env["IDS"].split()
ids = [i for i in env["ORDER"].split() if i in ids]
label = dict(zip(env["IDS"].split(), labels))
name = dict(zip(clips, names))
count = dict(zip(clips, env["COUNTS"].split()))
real = env["REAL"].split()
runs, rruns = env["RUNS"].split()
res = env["RES"]
used = set()
def point(c, i, q):
    try:
        f = open(os.path.join(res, "%s_%s_%s" % (c, i, q))).read().split()
        t, b, p = f[:3]
        return float(t), int(b), p, (f[3] if len(f) > 3 else "?")
    except (OSError, ValueError):
        return None
print("Per encode: clip setting QP processor-seconds bytes PSNR-Y run")
for c in clips:
    for i in (env["DRIVE_IDS"].split() if c == "drive" else ids):
        for q in qps:
            r = point(c, i, q)
            print(c, i, q, "%.4f %d %s %s" % r if r else "failed")
cells = {}
def cell(c, i):
    pts, ref = [point(c, i, q) for q in qps], [point(c, "xmed", q) for q in qps]
    if None in pts:
        return "failed | - |"
    for p in pts + [p for p in ref if p]:
        used.add(p[3])
    t = sum(p[0] for p in pts)
    if None in ref:
        return "%.2f s | - |" % t
    curve = lambda ps: " ".join("%d %s" % (p[1], p[2]) for p in ps)
    bd = "reference" if i == "xmed" else bd_rate(curve(ref), curve(pts))
    cells[c, i] = t / sum(p[0] for p in ref)
    fmt = "%.1f s (%.2fx) | %s |" if t >= 10 else "%.2f s (%.2fx) | %s |"
    return fmt % (t, t / sum(p[0] for p in ref), bd)
def row_runs(cs, i):
    rs = sorted({p[3] for c in cs for q in qps for p in [point(c, i, q)] if p})
    return " ".join(rs)
def table(cs, rows):
    lines = []
    lines.append("| settings |" + "".join(" %s: time | BD-rate |" % name[c] for c in cs))
    lines.append("|---|" + "---:|---:|" * len(cs))
    for i in rows:
        lines.append(("| %s |" % label[i], i, cs, "".join(" " + cell(c, i) for c in cs)))
    return lines
def show(lines):
    mixed = len(used) > 1
    for l in lines:
        if isinstance(l, str):
            print(l.replace("| settings |", "| settings | run |") if mixed and l.startswith("| settings") else
                  (l.replace("|---|", "|---|---|", 1) if mixed and l.startswith("|---|") else l))
        else:
            head, i, cs, rest = l
            print(head + (" %s |" % row_runs(cs, i) if mixed else "") + rest)
print()
print("Processor seconds (user + system of the encoding process) for the QPs %s together (the least" % " ".join(qps))
print("of %s encodes of each point on the generated clips, of %s on the real ones), in brackets" % (runs, rruns))
print("relative to x265 medium's on the same clip; BD-rate on PSNR-Y against x265 medium (negative: fewer")
print("bits at equal PSNR-Y). x265 single-threaded (--pools none --frame-threads 1 --no-wpp); GOP:")
print("hm-gop=%s bframes=7 ref=4. Pictures: %s." % (env["GOP"], ", ".join("%s %s" % (name[c], count[c]) for c in clips)))
out = []
plain = [c for c in clips if c != "drive" and c not in real]
if plain:
    out += [""] + table(plain, ids)
reals = [c for c in clips if c in real]
if reals:
    out += ["", "Real camera footage at its own sizes:", ""] + table(reals, ids)
if "drive" in clips:
    rows = env["DRIVE_IDS"].split()
    out += ["", "Fast camera motion (%s, zooming in while panning):" % name["drive"], ""]
    out += table(["drive"], rows)
show(out)
if "drive" in clips:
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
print()
for r in sorted(used):
    try:
        l = [line.split() for line in open(os.path.join(res, "load_" + r))]
        v = sorted(float(x[1]) for x in l)
        info = open(os.path.join(res, "info_" + r)).read().split()
        print("Run %s: %s minutes with %s jobs on %s processors; 1-minute load average %.1f to %.1f, median %.1f"
              " (%d samples)" % (r, info[1], info[2], info[3], v[0], v[-1], statistics.median(v), len(v)))
    except (OSError, ValueError, IndexError):
        print("Run %s: no load record" % r)
EOF
