# Streams with and without -a (AVX2 kernels off) must be byte-identical:
# name|clip|WxH|frames|parameter string ("-": the default preset).
# Every row runs in the sanitizer pass as well, so that the portable and the
# AVX2 kernels run under its checks with each row's settings.
set(TOLV_ASM_ROWS
  "default|media:CiscoVT2people_320x192_12fps.yuv|320x192|6|-"
  "intra|media:CiscoVT2people_320x192_12fps.yuv|320x192|3|all-intra=1 qp=27"
  "intra_qp_low|gen:mandelbrot|200x120|2|all-intra=1 qp=4 cb-range=3,5 tb-range=2,5"
  "pb_search|media:CiscoVT2people_320x192_12fps.yuv|320x192|8|bframes=2 ref=2 qp=30"
  "pb_satd_qpel|gen:testsrc2|192x128|6|bframes=1 ref=2 hpel=hex,8,sad qpel=square,4,satd"
  "fast_q0|media:CiscoVT2people_320x192_12fps.yuv|320x192|8|quality=0"
  "rdo|media:CiscoVT2people_160x96_6fps.yuv|160x96|5|rdo=1 bframes=1"
  "rdoq|media:CiscoVT2people_160x96_6fps.yuv|160x96|5|rdoq=1 sign-hiding=1"
  "amp|media:Static_152_100.yuv|152x100|6|amp=1 cb-range=3,6 bframes=1 ref=2"
  "wpp|media:CiscoVT2people_320x192_12fps.yuv|320x192|6|wpp=1 bframes=2"
  "qp_high_odd|gen:testsrc2|66x34|4|qp=45 ref=2"
)
foreach(row ${TOLV_ASM_ROWS})
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 name)
  list(GET f 1 clip)
  list(GET f 2 size)
  list(GET f 3 frames)
  list(GET f 4 params)
  add_test(NAME asm_identical.${name}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/asm_identical.sh $<TARGET_FILE:tolvcli>
            ${CMAKE_CURRENT_BINARY_DIR}/asm_identical/${name} ${PROJECT_SOURCE_DIR}/../shared/media
            "${clip}" ${size} ${frames} "${params}")
  set_tests_properties(asm_identical.${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS e2e)
endforeach()
