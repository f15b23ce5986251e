#!/usr/bin/env bash
# Header check from outside: FFmpeg's trace_headers bitstream filter reads
# tolvcli's streams, and the slice segment headers (NAL unit types, POC LSBs,
# short-term reference picture sets, slice types, QP deltas, reference-count
# overrides, collocated list and entry points) must be exactly as expected.
#
# usage: check_headers.sh <tolvcli> <workdir>
set -u
cli=$1 work=$2
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1

fields='nal_unit_type|slice_pic_order_cnt_lsb|slice_type|num_negative_pics|num_positive_pics|delta_poc_s[01]_minus1|used_by_curr_pic_s[01]_flag|num_ref_idx_active_override_flag|num_ref_idx_l[01]_active_minus1|collocated_from_l0_flag|slice_qp_delta|num_entry_point_offsets'

# One line per slice segment NAL unit: its traced fields as name=value.
slices() {
  ffmpeg -hide_banner -i "$1" -c copy -bsf:v trace_headers -f null - 2>&1 |
    sed -n 's/^\[trace_headers @ [0-9a-fx]*\] [0-9]* *\([a-z_0-9]*\)\(\[[0-9]*\]\)\{0,1\} .* = \(-\{0,1\}[0-9]*\)$/\1\2=\3/p' |
    grep -E "^($fields)(\[[0-9]+\])?=" |
    awk '/^nal_unit_type=/ { if (line != "") print line; line = ""; keep = ($0 ~ /=([0-9]|[12][0-9]|3[01])$/) }
         keep { line = (line == "" ? $0 : line " " $0) }
         END { if (line != "") print line }'
}

check() {  # name, WxH, frames, params, expected lines
  local name=$1 size=$2 frames=$3 params=$4 expected=$5
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=$size:rate=30" -frames:v "$frames" \
    -pix_fmt yuv420p -f rawvideo "$name.yuv" || { echo "cannot generate clip"; return 1; }
  "$cli" -w "$size" -c "$frames" -p "$params" "$name.yuv" "$name.hevc" > "$name.out" 2>&1 ||
    { echo "$name: tolvcli failed"; cat "$name.out"; return 1; }
  slices "$name.hevc" > "$name.got"
  printf '%s\n' "$expected" > "$name.want"
  if ! diff -u "$name.want" "$name.got"; then echo "$name: headers differ"; return 1; fi
}

fail=0
# Coding order 0 2 1 4 3 6 5 7: a CRA picture at 4 with a leading B picture
# (RASL) that keeps the anchor before it; three CTB rows of wavefronts.
check cra_b_wpp 64x48 8 "deblock=0 qp=30 bframes=1 ref=2 key-frame-spacing=4 wpp=1 cb-range=3,4 tb-range=2,4" \
"nal_unit_type=19 slice_type=2 slice_qp_delta=4 num_entry_point_offsets=2
nal_unit_type=1 slice_type=1 slice_pic_order_cnt_lsb=2 num_negative_pics=1 num_positive_pics=0 delta_poc_s0_minus1[0]=1 used_by_curr_pic_s0_flag[0]=1 num_ref_idx_active_override_flag=1 num_ref_idx_l0_active_minus1=0 slice_qp_delta=4 num_entry_point_offsets=2
nal_unit_type=0 slice_type=0 slice_pic_order_cnt_lsb=1 num_negative_pics=1 num_positive_pics=1 delta_poc_s0_minus1[0]=0 used_by_curr_pic_s0_flag[0]=1 delta_poc_s1_minus1[0]=0 used_by_curr_pic_s1_flag[0]=1 num_ref_idx_active_override_flag=1 num_ref_idx_l0_active_minus1=0 num_ref_idx_l1_active_minus1=0 collocated_from_l0_flag=1 slice_qp_delta=4 num_entry_point_offsets=2
nal_unit_type=21 slice_type=2 slice_pic_order_cnt_lsb=4 num_negative_pics=2 num_positive_pics=0 delta_poc_s0_minus1[0]=1 used_by_curr_pic_s0_flag[0]=0 delta_poc_s0_minus1[1]=1 used_by_curr_pic_s0_flag[1]=0 slice_qp_delta=4 num_entry_point_offsets=2
nal_unit_type=8 slice_type=0 slice_pic_order_cnt_lsb=3 num_negative_pics=1 num_positive_pics=1 delta_poc_s0_minus1[0]=0 used_by_curr_pic_s0_flag[0]=1 delta_poc_s1_minus1[0]=0 used_by_curr_pic_s1_flag[0]=1 num_ref_idx_active_override_flag=1 num_ref_idx_l0_active_minus1=0 num_ref_idx_l1_active_minus1=0 collocated_from_l0_flag=1 slice_qp_delta=4 num_entry_point_offsets=2
nal_unit_type=1 slice_type=1 slice_pic_order_cnt_lsb=6 num_negative_pics=1 num_positive_pics=0 delta_poc_s0_minus1[0]=1 used_by_curr_pic_s0_flag[0]=1 num_ref_idx_active_override_flag=1 num_ref_idx_l0_active_minus1=0 slice_qp_delta=4 num_entry_point_offsets=2
nal_unit_type=0 slice_type=0 slice_pic_order_cnt_lsb=5 num_negative_pics=1 num_positive_pics=1 delta_poc_s0_minus1[0]=0 used_by_curr_pic_s0_flag[0]=1 delta_poc_s1_minus1[0]=0 used_by_curr_pic_s1_flag[0]=1 num_ref_idx_active_override_flag=1 num_ref_idx_l0_active_minus1=0 num_ref_idx_l1_active_minus1=0 collocated_from_l0_flag=1 slice_qp_delta=4 num_entry_point_offsets=2
nal_unit_type=1 slice_type=1 slice_pic_order_cnt_lsb=7 num_negative_pics=2 num_positive_pics=0 delta_poc_s0_minus1[0]=0 used_by_curr_pic_s0_flag[0]=1 delta_poc_s0_minus1[1]=1 used_by_curr_pic_s0_flag[1]=1 num_ref_idx_active_override_flag=0 slice_qp_delta=4 num_entry_point_offsets=2" || fail=1

# "ref" 0: every picture an intra reference picture without a reference set;
# IDR key frames every two pictures restart the POC.
check intra_idr 64x48 5 "deblock=0 qp=22 ref=0 key-frame-spacing=2 key-frame-type=1" \
"nal_unit_type=19 slice_type=2 slice_qp_delta=-4
nal_unit_type=1 slice_type=2 slice_pic_order_cnt_lsb=1 num_negative_pics=0 num_positive_pics=0 slice_qp_delta=-4
nal_unit_type=19 slice_type=2 slice_qp_delta=-4
nal_unit_type=1 slice_type=2 slice_pic_order_cnt_lsb=1 num_negative_pics=0 num_positive_pics=0 slice_qp_delta=-4
nal_unit_type=19 slice_type=2 slice_qp_delta=-4" || fail=1

[ $fail -eq 0 ] && { cd / && rm -rf "$work"; echo ok; exit 0; }
echo "kept in $work"
exit 1
