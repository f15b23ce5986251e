# Rows: name|clip|WxH|frames|parameter string. Streams are decoded by FFmpeg and
# libde265 and must match the reconstruction dump exactly.
set(TOLV_E2E_ROWS
  # QP extremes and CTB sizes 16, 32, 64 (picture sizes off the CTB grid too)
  "i_qp22_ctb64|media:CiscoVT2people_160x96_6fps.yuv|160x96|3|deblock=0 qp=22 ref=0"
  "p_qp37_ctb32|media:CiscoVT2people_160x96_6fps.yuv|160x96|5|deblock=0 qp=37 cb-range=3,5"
  "qp0_b|gen:mandelbrot|64x64|3|deblock=0 qp=0 bframes=2 ref=2"
  "qp51|gen:mandelbrot|96x64|3|deblock=0 qp=51"
  "ctb16_static|media:Static_152_100.yuv|152x100|4|deblock=0 cb-range=3,4 tb-range=2,4 tb-depth=2,2"
  "ctb16_default_tb|gen:testsrc2|64x64|2|deblock=0 cb-range=3,4"
  "ctb64_static|media:Static_152_100.yuv|152x100|3|deblock=0 cb-range=3,6 tb-range=2,5 tb-depth=3,3"
  "ctb64_min64|gen:testsrc2|128x64|2|deblock=0 cb-range=6,6 tb-depth=4,4"
  "ctb32_min32|gen:testsrc2|96x64|2|deblock=0 cb-range=5,5 tb-range=2,4 tb-depth=3,3"
  "mincb16|gen:cellauto|96x80|3|deblock=0 cb-range=4,5 tb-depth=1,1"
  "pml_above_ctb|gen:testsrc2|64x48|2|deblock=0 cb-range=3,4 pml=6"
  "rdoq_sign_hiding|gen:testsrc2|64x48|2|deblock=0 qp=22 rdoq=1 sign-hiding=1"
  "odd_66x34|gen:testsrc2|66x34|3|deblock=0 ref=2"
  "size_100x60|gen:cellauto|100x60|3|deblock=0 cb-range=3,5 bframes=1"
  # transform ranges and depths
  "tb8_only|gen:rgbtestsrc|64x64|2|deblock=0 cb-range=4,5 tb-range=3,3 tb-depth=0,0"
  "tb_max8_ctb64|gen:testsrc2|128x64|2|deblock=0 cb-range=3,6 tb-range=2,3 tb-depth=0,0"
  "tb_min8_on_cb8|gen:rgbtestsrc|64x64|2|deblock=0 cb-range=3,5 tb-range=3,3"
  "preset_q0|gen:testsrc2|96x64|3|deblock=0 quality=0"
  # wavefront substreams
  "wpp_320|media:CiscoVT2people_320x192_12fps.yuv|320x192|3|deblock=0 wpp=1 cb-range=3,5"
  "wpp_one_col|gen:testsrc2|48x128|2|deblock=0 wpp=1"
  "wpp_b_long|media:CiscoVT2people_320x192_12fps.yuv|320x192|9|deblock=0 bframes=2 ref=2 wpp=1"
  # length-prefixed NAL units
  "avc_wpp|gen:mandelbrot|96x96|2|deblock=0 format=avc wpp=1 cb-range=3,4 tb-range=2,4"
  "avc_b|media:CiscoVT2people_160x96_6fps.yuv|160x96|5|deblock=0 format=avc bframes=2 ref=2"
  # I, P and B pictures, CRA and IDR key frames
  "b3_ref2|media:CiscoVT2people_160x96_6fps.yuv|160x96|5|deblock=0 bframes=3 ref=2"
  "b4_ref3|media:Static_152_100.yuv|152x100|10|deblock=0 bframes=4 ref=3"
  "cra_leading_b|gen:testsrc2|64x48|8|deblock=0 bframes=1 ref=2 key-frame-spacing=4"
  "idr_spacing|gen:testsrc2|64x48|6|deblock=0 ref=3 key-frame-spacing=3 key-frame-type=1"
  "b2_ref1|gen:testsrc2|64x48|7|deblock=0 bframes=2 ref=1"
  "b3_two_frames|gen:testsrc2|64x48|2|deblock=0 bframes=3 ref=2"
  "plain_i_keys|gen:testsrc2|64x48|6|deblock=0 ref=2 key-frame-spacing=2 key-frame-type=2"
  "poc_wrap_cra|gen:testsrc2|32x32|300|ref=2 bframes=2 key-frame-spacing=200"
  # with the deblocking filter
  "dbk_i|media:CiscoVT2people_160x96_6fps.yuv|160x96|3|qp=37 ref=0"
  "dbk_p_ctb32|media:CiscoVT2people_160x96_6fps.yuv|160x96|5|qp=32 cb-range=3,5"
  "dbk_b|media:Static_152_100.yuv|152x100|5|qp=40 bframes=2 ref=2"
  "dbk_wpp|media:CiscoVT2people_320x192_12fps.yuv|320x192|3|qp=30 wpp=1"
  "dbk_qp0|gen:testsrc2|64x64|2|qp=0"
  "dbk_qp22_ctb16|media:Static_152_100.yuv|152x100|3|qp=22 cb-range=3,4 tb-range=2,4"
  "dbk_qp51_ctb64|gen:mandelbrot|96x64|3|qp=51 cb-range=3,6 tb-depth=3,3"
  "dbk_odd_66x34|gen:testsrc2|66x34|3|qp=37 ref=2"
  "dbk_tb8_only|gen:rgbtestsrc|64x64|2|qp=30 cb-range=4,5 tb-range=3,3 tb-depth=0,0"
  "dbk_tb32_ctb64|gen:cellauto|128x72|2|qp=37 cb-range=3,6 tb-range=2,5 tb-depth=1,1"
  "dbk_wpp_b_avc|media:CiscoVT2people_160x96_6fps.yuv|160x96|5|qp=27 wpp=1 bframes=2 ref=2 format=avc"
  "dbk_b_qp45|gen:testsrc2|64x48|3|qp=45 bframes=1 ref=2"
  # Intra mode decision: presets ("quality" 25 is what an empty string applies),
  # "rdo", "algo" (the preset masks, bit 11 with both "rdo" values, each
  # refinement bit), "all-intra", "smooth-intra", CTB sizes with transform
  # ranges and depths, all-I streams and P pictures coded intra
  "an_preset25|media:CiscoVT2people_160x96_6fps.yuv|160x96|2|quality=25"
  "an_q0|media:CiscoVT2people_160x96_6fps.yuv|160x96|2|quality=0"
  "an_q10|gen:testsrc2|96x64|2|quality=10"
  "an_q25_ref0|gen:mandelbrot|96x64|2|quality=25 ref=0"
  "an_q40|gen:testsrc2|96x64|2|quality=40"
  "an_rdo0|media:CiscoVT2people_160x96_6fps.yuv|160x96|2|rdo=0"
  "an_rdo1|media:CiscoVT2people_160x96_6fps.yuv|160x96|2|rdo=1"
  "an_algo0|gen:mandelbrot|96x64|2|rdo=1 algo=0"
  "an_algo427|gen:mandelbrot|96x64|2|rdo=1 algo=10000100111"
  "an_algo400_rdo0|gen:mandelbrot|96x64|2|rdo=0 algo=10000000000"
  "an_bit11_rdo0|media:CiscoVT2people_160x96_6fps.yuv|160x96|2|rdo=0 algo=100000000000"
  "an_bit11_rdo1|media:CiscoVT2people_160x96_6fps.yuv|160x96|2|rdo=1 algo=100000000000"
  "an_bit11_preset25|gen:testsrc2|96x64|2|quality=25 algo=100000000000"
  "an_bit11_preset0|gen:testsrc2|96x64|2|quality=0 algo=100000000000"
  "an_algo_b0_b5|gen:mandelbrot|96x64|2|rdo=1 algo=100001"
  "an_algo_b1_b5|gen:mandelbrot|96x64|2|rdo=1 algo=100010"
  "an_algo_b2|gen:mandelbrot|96x64|2|rdo=1 algo=100"
  "an_algo_b3_b5|gen:mandelbrot|96x64|2|rdo=1 algo=101000"
  "an_algo_b4_b5|gen:mandelbrot|96x64|2|rdo=1 algo=110000"
  "an_algo_b5|gen:mandelbrot|96x64|2|rdo=1 algo=100000"
  "an_algo_b2_b5|gen:mandelbrot|96x64|2|rdo=1 algo=100100"
  "an_algo_b1_b2_b5|gen:mandelbrot|96x64|2|rdo=1 algo=100111"
  "an_algo_b2_b3_b5|gen:mandelbrot|96x64|2|rdo=1 algo=101101"
  "an_algo_b2_b4_b5_rdo0|gen:mandelbrot|96x64|2|rdo=0 algo=110101"
  "an_algo_b0_b1_b5_rdo0|gen:mandelbrot|96x64|2|rdo=0 algo=100011"
  "an_all_intra_rdo0|gen:testsrc2|96x64|2|all-intra=1 rdo=0"
  "an_all_intra_rdo1|gen:testsrc2|96x64|2|all-intra=1 rdo=1"
  "an_all_intra_keep3|gen:testsrc2|96x64|2|all-intra=1 rdo=1 algo=100"
  "an_smooth0|media:Static_152_100.yuv|152x100|2|smooth-intra=0 rdo=1"
  "an_smooth1|media:Static_152_100.yuv|152x100|2|smooth-intra=1 rdo=1"
  "an_ctb16_tb2_4_d0|gen:cellauto|96x80|2|rdo=1 cb-range=3,4 tb-range=2,4 tb-depth=0,0"
  "an_ctb16_min16_tb3_4_d1|gen:cellauto|96x80|2|rdo=1 cb-range=4,4 tb-range=3,4 tb-depth=1,1"
  "an_ctb32_tb2_5_d4|gen:testsrc2|96x64|2|rdo=1 cb-range=3,5 tb-range=2,5 tb-depth=4,4"
  "an_ctb32_tb3_5_d2_rdo0|gen:testsrc2|96x64|2|rdo=0 cb-range=4,5 tb-range=3,5 tb-depth=2,2"
  "an_ctb64_tb2_5_d3|media:Static_152_100.yuv|152x100|2|rdo=1 cb-range=3,6 tb-range=2,5 tb-depth=3,3"
  "an_ctb64_tb4_5_d1_rdo0|media:Static_152_100.yuv|152x100|2|rdo=0 cb-range=5,6 tb-range=4,5 tb-depth=1,1"
  "an_ctb64_min64_tb5_d0|gen:testsrc2|128x64|2|rdo=1 cb-range=6,6 tb-range=5,5 tb-depth=0,0"
  "an_ctb64_tb2_3_d4|gen:testsrc2|128x64|2|rdo=1 cb-range=3,6 tb-range=2,3 tb-depth=4,4"
  "an_ref0_rdo0|media:CiscoVT2people_160x96_6fps.yuv|160x96|3|ref=0 rdo=0"
  "an_ref0_rdo1|media:CiscoVT2people_160x96_6fps.yuv|160x96|3|ref=0 rdo=1 qp=24"
  "an_p_intra_bit11|media:CiscoVT2people_160x96_6fps.yuv|160x96|3|rdo=0 algo=100000000000 qp=35"
  # no parameter string at all: the default preset; the decoders must agree
  "empty_params_cif|media:CiscoVT2people_320x192_12fps.yuv|320x192|3|-"
  "empty_params_edge|media:Static_152_100.yuv|152x100|3|-"
  # Noise and 0/255 checkerboards at low QPs: the slice data of the worst
  # CTBs fits its buffer, at every CTB size and preset and with a high ABR target
  "noise_qp0_8x8_ctb16|graph:nullsrc=s=SIZE,geq=lum='random(1)*255':cb='random(2)*255':cr='random(3)*255'|8x8|2|qp=0 cb-range=3,4"
  "noise_q10_qp0_16x16|graph:nullsrc=s=SIZE,geq=lum='random(1)*255':cb='random(2)*255':cr='random(3)*255'|16x16|2|quality=10 qp=0"
  "noise_qp0_64x64|graph:nullsrc=s=SIZE,geq=lum='random(1)*255':cb='random(2)*255':cr='random(3)*255'|64x64|2|qp=0"
  "noise_qp4_64x64_ctb32|graph:nullsrc=s=SIZE,geq=lum='random(1)*255':cb='random(2)*255':cr='random(3)*255'|64x64|2|qp=4 cb-range=3,5"
  "noise_qp10_200x120_ctb16|graph:nullsrc=s=SIZE,geq=lum='random(1)*255':cb='random(2)*255':cr='random(3)*255'|200x120|2|qp=10 cb-range=3,4"
  "noise_qp0_200x120_q0|graph:nullsrc=s=SIZE,geq=lum='random(1)*255':cb='random(2)*255':cr='random(3)*255'|200x120|2|quality=0 qp=0"
  "noise_qp0_64x64_q40|graph:nullsrc=s=SIZE,geq=lum='random(1)*255':cb='random(2)*255':cr='random(3)*255'|64x64|2|quality=40 qp=0"
  "noise_qp0_64x64_q50|graph:nullsrc=s=SIZE,geq=lum='random(1)*255':cb='random(2)*255':cr='random(3)*255'|64x64|2|quality=50 qp=0"
  "noise_qp0_64x64_nodbk_rdo0|graph:nullsrc=s=SIZE,geq=lum='random(1)*255':cb='random(2)*255':cr='random(3)*255'|64x64|2|qp=0 rdo=0 deblock=0"
  "noise_abr_high|graph:nullsrc=s=SIZE,geq=lum='random(1)*255':cb='random(2)*255':cr='random(3)*255'|64x64|8|rc=abr bitrate=200000"
  "saltpepper_qp0_1280x768|graph:nullsrc=s=SIZE,geq=lum='255*gt(random(1),0.5)':cb='255*gt(random(2),0.5)':cr='255*gt(random(3),0.5)'|1280x768|1|qp=0 quality=0"
  "checker_qp0_64x64|graph:nullsrc=s=SIZE,geq=lum='255*mod(X+Y,2)':cb='255*mod(X+Y+1,2)':cr='255*mod(X,2)'|64x64|2|qp=0"
  "checker_qp4_200x120_ctb32|graph:nullsrc=s=SIZE,geq=lum='255*mod(X+Y,2)':cb='255*mod(X+Y+1,2)':cr='255*mod(X,2)'|200x120|2|qp=4 cb-range=3,5"
  "checker_qp10_16x16_ctb16|graph:nullsrc=s=SIZE,geq=lum='255*mod(X+Y,2)':cb='255*mod(X+Y+1,2)':cr='255*mod(X,2)'|16x16|2|qp=10 cb-range=3,4"
  "checker_qp0_8x8_q0|graph:nullsrc=s=SIZE,geq=lum='255*mod(X+Y,2)':cb='255*mod(X+Y+1,2)':cr='255*mod(X,2)'|8x8|2|qp=0 quality=0 cb-range=3,4"
  # Inter prediction with merge and skip: temporal candidates on and off,
  # merge list lengths, parallel merge levels, B-frame and reference counts,
  # CRA and IDR key frames, wavefronts, both framings, real motion, content
  # moving across the picture edges (vectors into the margins), references
  # 72 and more pictures away
  "mv_tmv0|decoded:MR2_TANDBERG_E.264|176x144|12|bframes=2 ref=2 tmv=0"
  "mv_tmv1|decoded:MR2_TANDBERG_E.264|176x144|12|bframes=2 ref=2 tmv=1"
  "mv_tmv1_rdo0|decoded:MR2_TANDBERG_E.264|176x144|12|bframes=2 ref=2 tmv=1 rdo=0"
  "mv_merge1|media:CiscoVT2people_320x192_12fps.yuv|320x192|9|nb-merge=1 bframes=2 ref=2"
  "mv_merge2_p|media:CiscoVT2people_320x192_12fps.yuv|320x192|9|nb-merge=2 ref=2"
  "mv_merge3|media:CiscoVT2people_160x96_6fps.yuv|160x96|5|nb-merge=3 bframes=2 ref=3 rdo=1"
  "mv_merge4_q0|media:CiscoVT2people_320x192_12fps.yuv|320x192|9|nb-merge=4 bframes=2 quality=0"
  "mv_merge5|media:CiscoVT2people_160x96_6fps.yuv|160x96|5|nb-merge=5 bframes=4 ref=2"
  "mv_pml2|decoded:MR2_TANDBERG_E.264|176x144|6|pml=2 bframes=2 cb-range=3,5"
  "mv_pml3_min8|decoded:MR2_TANDBERG_E.264|176x144|6|pml=3 bframes=2 cb-range=3,4 rdo=1"
  "mv_pml4|decoded:MR2_TANDBERG_E.264|176x144|6|pml=4 bframes=1 ref=2"
  "mv_pml5_rdo0|decoded:MR2_TANDBERG_E.264|176x144|6|pml=5 bframes=2 rdo=0"
  "mv_pml6|decoded:MR2_TANDBERG_E.264|176x144|6|pml=6 bframes=2 ref=3"
  "mv_b0_ref1|decoded:MR2_TANDBERG_E.264|176x144|8|bframes=0 ref=1"
  "mv_b0_ref3|media:CiscoVT2people_320x192_12fps.yuv|320x192|9|bframes=0 ref=3 rdo=1"
  "mv_b4_ref3|decoded:MR2_TANDBERG_E.264|176x144|12|bframes=4 ref=3"
  "mv_cra|decoded:MR2_TANDBERG_E.264|176x144|12|bframes=2 ref=2 key-frame-spacing=5"
  "mv_idr|decoded:MR2_TANDBERG_E.264|176x144|12|bframes=2 ref=2 key-frame-spacing=5 key-frame-type=1"
  "mv_wpp|media:CiscoVT2people_320x192_12fps.yuv|320x192|9|bframes=2 ref=2 wpp=1"
  "mv_wpp_avc|decoded:MR2_TANDBERG_E.264|176x144|8|bframes=2 ref=2 wpp=1 format=avc"
  "mv_avc_rdo1|media:CiscoVT2people_160x96_6fps.yuv|160x96|5|bframes=1 ref=2 format=avc rdo=1"
  "mv_edges|graph:testsrc2=s=SIZE,scroll=h=0.03:v=-0.02|96x64|10|bframes=2 ref=2"
  "mv_edges_rdo1|graph:testsrc2=s=SIZE,scroll=h=-0.05:v=0.04|96x64|8|bframes=1 ref=3 rdo=1 cb-range=3,4"
  "mv_edges_q0|graph:mandelbrot=s=SIZE,scroll=h=0.02:v=0.03|64x64|8|quality=0 bframes=2"
  "mv_far_refs|gen:testsrc2|48x32|120|bframes=16 ref=6 qp=30"
  "mv_adversarial|graph:nullsrc=s=SIZE,geq=lum='255*mod(X+Y+N,2)':cb='255*mod(X+N,2)':cr='255*mod(Y+N,2)'|64x64|6|bframes=1 ref=2 qp=20"
  "mv_q40|media:CiscoVT2people_160x96_6fps.yuv|160x96|5|quality=40 bframes=2"
  "mv_bit11|media:CiscoVT2people_160x96_6fps.yuv|160x96|5|algo=100000000000 bframes=2 ref=2"
  # Rate-distortion-optimised quantisation alone and with sign hiding: QPs 0..51,
  # I, P and B pictures, CTBs 16, 32 and 64 (64x64 CBs split down to 4x4
  # luma blocks: chroma cbf contexts at depth 3), every preset; sign hiding
  # without RDOQ announces nothing
  "rdoq_qp0_i|gen:testsrc2|64x48|2|qp=0 rdoq=1 ref=0"
  "rdoq_sdh_qp0_b_ctb16|media:CiscoVT2people_160x96_6fps.yuv|160x96|3|qp=0 rdoq=1 sign-hiding=1 bframes=1 ref=2 cb-range=3,4"
  "rdoq_qp4_ctb32|gen:mandelbrot|96x64|3|qp=4 rdoq=1 cb-range=3,5"
  "rdoq_sdh_qp4_i_ctb64|gen:testsrc2|128x64|2|qp=4 rdoq=1 sign-hiding=1 ref=0 cb-range=3,6 tb-range=2,5 tb-depth=3,3"
  "rdoq_qp12_b|decoded:MR2_TANDBERG_E.264|176x144|4|qp=12 rdoq=1 bframes=2 ref=2"
  "rdoq_sdh_qp12_p_ctb16|media:Static_152_100.yuv|152x100|3|qp=12 rdoq=1 sign-hiding=1 cb-range=3,4 tb-range=2,4 tb-depth=2,2"
  "rdoq_qp22_min64_d4|gen:testsrc2|128x64|2|qp=22 rdoq=1 cb-range=6,6 tb-range=2,5 tb-depth=4,4"
  "rdoq_sdh_qp22_min64_d4_b|gen:testsrc2|128x64|3|qp=22 rdoq=1 sign-hiding=1 cb-range=6,6 tb-range=2,5 tb-depth=4,4 bframes=1 ref=2"
  "rdoq_qp30_q0|media:CiscoVT2people_160x96_6fps.yuv|160x96|3|quality=0 qp=30 rdoq=1"
  "rdoq_sdh_qp30_q10|gen:testsrc2|96x64|3|quality=10 qp=30 rdoq=1 sign-hiding=1 bframes=1"
  "rdoq_qp37_q40|media:CiscoVT2people_160x96_6fps.yuv|160x96|3|quality=40 qp=37 rdoq=1 bframes=1 ref=2"
  "rdoq_sdh_qp37_q25|decoded:MR2_TANDBERG_E.264|176x144|4|quality=25 qp=37 rdoq=1 sign-hiding=1 bframes=2 ref=2"
  "rdoq_sdh_qp45_q0|gen:mandelbrot|96x64|3|quality=0 qp=45 rdoq=1 sign-hiding=1 bframes=1"
  "rdoq_sdh_qp22_q40_i|gen:testsrc2|96x64|2|quality=40 qp=22 rdoq=1 sign-hiding=1 ref=0"
  "rdoq_qp45_ctb64|gen:cellauto|128x72|2|qp=45 rdoq=1 cb-range=3,6 tb-range=2,5 tb-depth=1,1"
  "rdoq_qp51|gen:mandelbrot|96x64|3|qp=51 rdoq=1 bframes=1"
  "rdoq_sdh_qp51_ctb16|media:CiscoVT2people_160x96_6fps.yuv|160x96|3|qp=51 rdoq=1 sign-hiding=1 cb-range=3,4"
  "rdoq_sdh_wpp|media:CiscoVT2people_320x192_12fps.yuv|320x192|3|qp=27 rdoq=1 sign-hiding=1 wpp=1 bframes=1"
  "sdh_without_rdoq|gen:testsrc2|64x48|3|qp=27 sign-hiding=1 bframes=1"
  # Motion search and partition trials: presets, "rdo", "amp", B-frame and
  # reference counts, "chroma-me", every stage pattern with counts and
  # metrics (without a preset, so the patterns run), wavefronts, and a long
  # average-bit-rate run
  "me_empty|decoded:MR2_TANDBERG_E.264|176x144|10|-"
  "me_q0|decoded:MR2_TANDBERG_E.264|176x144|10|quality=0"
  "me_q10|decoded:MR2_TANDBERG_E.264|176x144|10|quality=10 bframes=2"
  "me_q25|media:CiscoVT2people_320x192_12fps.yuv|320x192|9|quality=25 bframes=2 ref=2"
  "me_q40|decoded:MR2_TANDBERG_E.264|176x144|8|quality=40"
  "me_rdo0_amp|decoded:MR2_TANDBERG_E.264|176x144|8|rdo=0 amp=1 bframes=2 ref=2"
  "me_rdo1_amp|decoded:MR2_TANDBERG_E.264|176x144|8|rdo=1 amp=1 bframes=2 ref=2 cb-range=3,6"
  "me_amp_ctb32|media:CiscoVT2people_160x96_6fps.yuv|160x96|5|rdo=1 amp=1 cb-range=3,5 bframes=1"
  "me_b7|decoded:MR2_TANDBERG_E.264|176x144|17|bframes=7 ref=2"
  "me_b4_ref3|decoded:MR2_TANDBERG_E.264|176x144|12|bframes=4 ref=3 rdo=1"
  "me_b0_ref1|decoded:MR2_TANDBERG_E.264|176x144|8|bframes=0 ref=1 rdo=1"
  "me_b2_ref3_rdo0|media:CiscoVT2people_320x192_12fps.yuv|320x192|9|bframes=2 ref=3 rdo=0"
  "me_chroma|decoded:MR2_TANDBERG_E.264|176x144|8|chroma-me=1 bframes=2 ref=2"
  "me_chroma_rdo1|media:CiscoVT2people_160x96_6fps.yuv|160x96|5|chroma-me=1 rdo=1 bframes=1"
  "me_fpel_dia|decoded:MR2_TANDBERG_E.264|176x144|6|fpel=dia,8,sad bframes=2"
  "me_fpel_xdia_satd|decoded:MR2_TANDBERG_E.264|176x144|6|fpel=xdia,4,satd bframes=1"
  "me_fpel_hex0|decoded:MR2_TANDBERG_E.264|176x144|6|fpel=hex,0,sad"
  "me_fpel_square|decoded:MR2_TANDBERG_E.264|176x144|6|fpel=square,4,sad bframes=1"
  "me_hpel_dia_satd|decoded:MR2_TANDBERG_E.264|176x144|6|hpel=dia,3,satd bframes=2"
  "me_hpel_hex|decoded:MR2_TANDBERG_E.264|176x144|6|hpel=hex,2,sad"
  "me_hpel_square|decoded:MR2_TANDBERG_E.264|176x144|6|hpel=square,2,sad bframes=2 cb-range=3,6"
  "me_qpel_dia|decoded:MR2_TANDBERG_E.264|176x144|6|qpel=dia,4,sad rdo=1"
  "me_qpel_hex_satd|decoded:MR2_TANDBERG_E.264|176x144|6|qpel=hex,2,satd bframes=1"
  "me_qpel_square_chroma|decoded:MR2_TANDBERG_E.264|176x144|6|qpel=square,1,satd chroma-me=1 bframes=2"
  "me_qpel_xdia|decoded:MR2_TANDBERG_E.264|176x144|6|qpel=xdia,1,sad"
  "me_fast_algo|decoded:MR2_TANDBERG_E.264|176x144|8|algo=10000000000 bframes=2 ref=2"
  "me_wpp|media:CiscoVT2people_320x192_12fps.yuv|320x192|9|wpp=1 bframes=2 ref=2 rdo=1"
  "me_wpp_q0_avc|decoded:MR2_TANDBERG_E.264|176x144|8|wpp=1 quality=0 format=avc"
  "me_edges|graph:testsrc2=s=SIZE,scroll=h=0.06:v=-0.05|96x64|8|bframes=2 ref=2 rdo=1 amp=1"
  "me_edges_q0|graph:testsrc2=s=SIZE,scroll=h=-0.08:v=0.07|64x64|8|quality=0 bframes=1"
  "me_abr_long|decoded:MR2_TANDBERG_E.264|176x144|300|rc=abr bitrate=200 bframes=2 ref=2"
  # HM-style motion search ("quality" 26 to 50 set "hm-me"), B pictures and reference counts.
  "hm_q26|media:CiscoVT2people_160x96_6fps.yuv|160x96|6|quality=26 bframes=2"
  "hm_q30_ref2|decoded:MR2_TANDBERG_E.264|176x144|8|quality=30 bframes=3 ref=2"
  "hm_q40_ref1|graph:testsrc2=s=SIZE,scroll=h=0.06:v=-0.05|96x64|8|quality=40 bframes=1 ref=1"
  "hm_q50_ref4|media:CiscoVT2people_320x192_12fps.yuv|320x192|6|quality=50 bframes=4 ref=4"
  "hm_q30_edges|graph:testsrc2=s=SIZE,scroll=h=-0.08:v=0.07|64x64|8|quality=30 bframes=2"
  "hm_q40_sad_wpp|decoded:MR2_TANDBERG_E.264|176x144|6|quality=40 qpel=xdia,1,sad wpp=1 bframes=2"
  # HM GOP files of examples/gop: coding order, QP offsets, references, key frames.
  "gop_ra8|media:CiscoVT2people_160x96_6fps.yuv|160x96|20|qp=30 bframes=7 ref=4 hm-gop=${PROJECT_SOURCE_DIR}/examples/gop/random_access_8.txt"
  "gop_ra8_q30|decoded:MR2_TANDBERG_E.264|176x144|17|quality=30 bframes=7 ref=4 hm-gop=${PROJECT_SOURCE_DIR}/examples/gop/random_access_8.txt"
  "gop_ra8_spacing12|gen:testsrc2|64x48|26|bframes=7 ref=4 key-frame-spacing=12 hm-gop=${PROJECT_SOURCE_DIR}/examples/gop/random_access_8.txt"
  "gop_ld4|media:CiscoVT2people_160x96_6fps.yuv|160x96|12|bframes=3 ref=4 hm-gop=${PROJECT_SOURCE_DIR}/examples/gop/low_delay_4.txt"
  "gop_ldb4_q26|media:CiscoVT2people_160x96_6fps.yuv|160x96|11|quality=26 bframes=3 hm-gop=${PROJECT_SOURCE_DIR}/examples/gop/low_delay_b_4.txt"
  # an IDR picture at every group start, so IDR pictures of POC 0 follow each
  # other: FFmpeg must keep every picture although their timestamps repeat
  "gop_ra16_idr_each_group|gen:testsrc2|64x48|41|qp=30 bframes=15 ref=5 key-frame-spacing=5 key-frame-type=1 hm-gop=${CMAKE_CURRENT_SOURCE_DIR}/e2e/gop/random_access_16.txt"
)

# GOP files whose key pictures sit inside the group: the pictures coded after a
# CRA or IDR picture and shown before it are its leading pictures (RASL or
# RADL), intra ones and those that do not refer to it included; the pictures
# after it in both orders are trailing pictures and refer to none of them.
set(gop ${CMAKE_CURRENT_SOURCE_DIR}/e2e/gop)
list(APPEND TOLV_E2E_ROWS
  "gop_leading_intra4_cra|gen:testsrc2|64x48|11|bframes=3 ref=2 key-frame-spacing=8 hm-gop=${gop}/leading_intra_4.txt|nal:IDR TRAIL_R TRAIL_R TRAIL_N TRAIL_N CRA RASL_R RASL_N RASL_N TRAIL_R TRAIL_N"
  "gop_leading_intra4_idr|gen:testsrc2|64x48|9|bframes=3 ref=2 key-frame-spacing=4 key-frame-type=1 hm-gop=${gop}/leading_intra_4.txt|nal:IDR IDR RADL_R RADL_N RADL_N IDR RADL_R RADL_N RADL_N"
  "gop_key_mid4_cra|gen:testsrc2|64x48|13|bframes=3 ref=2 key-frame-spacing=8 hm-gop=${gop}/key_mid_4.txt|nal:IDR TRAIL_R TRAIL_R TRAIL_R TRAIL_R CRA RASL_R RASL_R TRAIL_R TRAIL_R TRAIL_R TRAIL_R TRAIL_R"
  "gop_key_mid4_idr|gen:testsrc2|64x48|9|bframes=3 ref=2 key-frame-spacing=4 key-frame-type=1 hm-gop=${gop}/key_mid_4.txt|nal:IDR IDR RADL_R RADL_R TRAIL_R IDR RADL_R RADL_R TRAIL_R"
  "gop_ra8_idr|gen:testsrc2|64x48|20|bframes=7 ref=4 key-frame-spacing=16 key-frame-type=1 hm-gop=${PROJECT_SOURCE_DIR}/examples/gop/random_access_8.txt|nal:IDR TRAIL_R TRAIL_R TRAIL_R TRAIL_N TRAIL_N TRAIL_R TRAIL_N TRAIL_N IDR RADL_R RADL_R RADL_N RADL_N RADL_R RADL_N RADL_N TRAIL_R TRAIL_N TRAIL_N"
  "gop_key_mid16_cra|graph:testsrc2=s=SIZE,scroll=h=0.03:v=-0.02|64x48|33|bframes=15 ref=4 key-frame-spacing=32 hm-gop=${gop}/key_mid_16.txt|nal:IDR TRAIL_R TRAIL_R TRAIL_R TRAIL_N TRAIL_N TRAIL_R TRAIL_N TRAIL_N TRAIL_R TRAIL_R TRAIL_R TRAIL_N TRAIL_N TRAIL_R TRAIL_N TRAIL_N CRA RASL_R RASL_R RASL_N RASL_N RASL_R RASL_N RASL_N TRAIL_R TRAIL_R TRAIL_R TRAIL_N TRAIL_N TRAIL_R TRAIL_N TRAIL_N"
  "gop_key_mid16_idr|graph:testsrc2=s=SIZE,scroll=h=0.03:v=-0.02|64x48|33|bframes=15 ref=4 key-frame-spacing=16 key-frame-type=1 hm-gop=${gop}/key_mid_16.txt|nal:IDR IDR RADL_R RADL_R RADL_N RADL_N RADL_R RADL_N RADL_N TRAIL_R TRAIL_R TRAIL_R TRAIL_N TRAIL_N TRAIL_R TRAIL_N TRAIL_N IDR RADL_R RADL_R RADL_N RADL_N RADL_R RADL_N RADL_N TRAIL_R TRAIL_R TRAIL_R TRAIL_N TRAIL_N TRAIL_R TRAIL_N TRAIL_N"
  # The last group, cut to 3 pictures, codes 17 first, which becomes a CRA
  # picture: its trailing pictures 18 and 19 keep nothing from before it.
  "gop_flat16_cut_cra|gen:testsrc2|64x48|20|quality=0 qp=30 bframes=15 ref=2 key-frame-spacing=3 hm-gop=${gop}/flat_16.txt|nal:IDR CRA RASL_N RASL_N RASL_N RASL_N RASL_N RASL_N RASL_N RASL_N RASL_N RASL_N RASL_N RASL_N RASL_N RASL_N RASL_N CRA TRAIL_N TRAIL_N"
)

# Through the library interface: chroma QP offsets, length-prefix sizes
# (re-framed to start codes for the decoders; with -r each access unit is
# asked for with 1-byte prefixes too, and one whose NAL units outgrow them
# waits for the next call), forced key and IDR pictures.
set(TOLV_E2E_LIB_ROWS
  "lib_cqp_m12|media:CiscoVT2people_160x96_6fps.yuv|160x96|4|qp=30 bframes=1 ref=2|-q -12"
  "lib_cqp_m3|media:CiscoVT2people_160x96_6fps.yuv|160x96|3|qp=45|-q -3"
  "lib_cqp_p3|media:CiscoVT2people_160x96_6fps.yuv|160x96|3|qp=22|-q 3"
  "lib_cqp_p12|media:CiscoVT2people_160x96_6fps.yuv|160x96|4|qp=48 bframes=1 ref=2|-q 12"
  "lib_prefix1|gen:testsrc2|32x32|3|qp=40 cb-range=3,4|-s 1"
  "lib_prefix2|gen:testsrc2|64x48|3|qp=30|-s 2"
  "lib_prefix3|media:CiscoVT2people_160x96_6fps.yuv|160x96|3|qp=22 wpp=1 bframes=1|-r 1 -s 3"
  "lib_prefix4|gen:testsrc2|64x48|3|qp=30 bframes=1 ref=2|-s 4"
  "lib_force_key|media:CiscoVT2people_160x96_6fps.yuv|160x96|8|bframes=2 ref=2|-k 2,5"
  "lib_force_idr|media:CiscoVT2people_160x96_6fps.yuv|160x96|8|bframes=2 ref=2|-i 3,4"
  "lib_force_both|gen:testsrc2|64x48|10|bframes=1 ref=3 key-frame-spacing=6|-k 1 -i 7"
  # the 16-bit sample build at 10 bits, I, P and B pictures
  "lib_main10_pb|media:CiscoVT2people_160x96_6fps.yuv|160x96|5|bframes=2 ref=2|-b 10"
  "lib_main10_rdo0_wpp|media:CiscoVT2people_160x96_6fps.yuv|160x96|5|bframes=1 ref=2 rdo=0 wpp=1|-b 10"
  "lib_main10_q0|graph:testsrc2=s=SIZE,scroll=h=0.03:v=-0.02|96x64|6|quality=0 bframes=2|-b 10"
  "lib_main10_hm_q30|media:CiscoVT2people_160x96_6fps.yuv|160x96|6|quality=30 bframes=2|-b 10"
  # format range extensions: 9 and 12 bits (the reference decoder as built
  # here reads at most 12)
  "lib_rext9_keys|media:CiscoVT2people_160x96_6fps.yuv|160x96|8|bframes=1 ref=2|-b 9 -k 3 -i 6"
  "lib_rext12_pb|media:CiscoVT2people_160x96_6fps.yuv|160x96|5|bframes=2 ref=2 qp=20|-b 12"
  "lib_main10_gop_ra8|media:CiscoVT2people_160x96_6fps.yuv|160x96|10|quality=40 bframes=7 ref=4 hm-gop=${PROJECT_SOURCE_DIR}/examples/gop/random_access_8.txt|-b 10"
)

# Pictures that the caller forces to be key pictures, with GOP files: each is
# a random-access point at exactly its picture, coded alone after the group
# before it is cut short, with every picture shown in input order. A group
# starts again after each forced key, so these lists put one of each kind
# (IDR, CRA) at every position of the 8- and 16-picture groups, and next to
# the key pictures of "key-frame-spacing" inside groups (CRA and IDR).
list(APPEND TOLV_E2E_LIB_ROWS
  "lib_gop_ra8_forced|gen:testsrc2|32x32|76|bframes=7 ref=4 hm-gop=${PROJECT_SOURCE_DIR}/examples/gop/random_access_8.txt|-i 1,6,15,28,39,46,57,72 -k 3,10,21,36,37,42,51,64"
  "lib_gop_mid16_forced|gen:testsrc2|32x32|276|bframes=15 ref=4 hm-gop=${gop}/key_mid_16.txt|-i 1,6,15,28,45,66,91,120,139,146,157,172,191,214,241,272 -k 3,10,21,36,55,78,105,136,137,142,151,164,181,202,227,256"
  "lib_gop_ra8_forced_spacing12|graph:testsrc2=s=SIZE,scroll=h=0.03:v=-0.02|64x48|36|bframes=7 ref=4 key-frame-spacing=12 hm-gop=${PROJECT_SOURCE_DIR}/examples/gop/random_access_8.txt|-i 13 -k 27"
  "lib_gop_mid16_forced_idr_spacing20|gen:testsrc2|32x32|56|bframes=15 ref=4 key-frame-spacing=20 key-frame-type=1 hm-gop=${gop}/key_mid_16.txt|-k 29 -i 50"
  # A CRA picture forced right after the periodic CRA picture 4 keeps none of
  # the leading pictures of 4.
  "lib_gop_h4_forced_after_cra|gen:testsrc2|64x48|14|qp=27 bframes=3 ref=4 key-frame-spacing=3 hm-gop=${gop}/hierarchy_4.txt|-k 5"
)

# Extreme legal parameter blocks: largest and smallest CTB and transform
# sizes (also a smallest transform above the largest coding block), 15 and 16
# references, 16 B pictures, pictures 2 samples wide or high and 16384 wide or
# high, every size at its bound at once.
list(APPEND TOLV_E2E_ROWS
  "x_ctb64_tb32_only|gen:testsrc2|128x64|2|cb-range=6,6 tb-range=5,5 tb-depth=1,1"
  "x_ctb64_tb4_only|gen:testsrc2|128x64|2|cb-range=3,6 tb-range=2,2 tb-depth=4,4"
  "x_ctb16_tb4_only|gen:testsrc2|64x48|2|cb-range=3,4 tb-range=2,2 tb-depth=2,2"
  "x_ctb16_tb16_only|gen:testsrc2|64x48|2|cb-range=4,4 tb-range=4,4 tb-depth=0,0"
  "x_tb_min_above_cb|gen:testsrc2|64x48|2|cb-range=4,4 tb-range=5,5"
  "x_ref15|gen:testsrc2|32x32|24|ref=15"
  "x_ref16_b16|gen:testsrc2|32x32|40|ref=16 bframes=16"
  "x_b16_ref1|gen:testsrc2|32x32|40|bframes=16 ref=1"
  "x_w2|gen:testsrc2|2x64|3|bframes=1 ref=2"
  "x_h2|gen:testsrc2|64x2|3|bframes=1 ref=2"
  "x_2x2|gen:testsrc2|2x2|3|ref=2"
  "x_w16384|gen:testsrc2|16384x64|2|cb-range=3,6 ref=1"
  "x_h16384|gen:testsrc2|16x16384|2|ref=1"
  "x_all_max|gen:testsrc2|64x64|20|cb-range=3,6 tb-range=2,5 tb-depth=4,4 ref=16 bframes=16 pml=6 amp=1 rdo=1"
  "x_all_min|gen:testsrc2|16x16|3|cb-range=4,4 tb-range=2,2 tb-depth=0,0 ref=0 nb-merge=1 pml=2"
)

# Full reference sets: "ref" 8 to 16 with and without B pictures, over enough
# pictures that the set is full; a picture uses at most 8 of its references.
list(APPEND TOLV_E2E_ROWS
  "dpb_ref8_p|graph:testsrc2=s=SIZE,scroll=h=0.03:v=-0.02|32x32|12|ref=8 qp=32"
  "dpb_ref9_p_ctb32|graph:testsrc2=s=SIZE,scroll=h=0.03:v=-0.02|64x64|12|cb-range=5,5 ref=9 qp=32"
  "dpb_ref12_b3|graph:testsrc2=s=SIZE,scroll=h=0.03:v=-0.02|32x32|40|ref=12 bframes=3 qp=32"
  "dpb_ref13_b1_tmv0|graph:testsrc2=s=SIZE,scroll=h=-0.04:v=0.02|32x32|32|ref=13 bframes=1 tmv=0 qp=32"
  "dpb_ref16_p|graph:testsrc2=s=SIZE,scroll=h=0.03:v=-0.02|32x32|20|ref=16 qp=32"
  "dpb_ref16_b2_cra|graph:testsrc2=s=SIZE,scroll=h=-0.04:v=0.02|32x32|56|ref=16 bframes=2 key-frame-spacing=30 qp=32"
)
