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
)
