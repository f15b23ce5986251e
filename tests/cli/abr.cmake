# Average-bit-rate control reaches its target on 60-frame clips.
set(TOLV_ABR_CASES
  "mr2_300|${PROJECT_SOURCE_DIR}/../shared/media/MR2_TANDBERG_E.264|300"
  "mr2_1000|${PROJECT_SOURCE_DIR}/../shared/media/MR2_TANDBERG_E.264|1000"
  "cif_1500|gen:testsrc2:352x288|1500")
foreach(row ${TOLV_ABR_CASES})
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 name)
  list(GET f 1 input)
  list(GET f 2 kbps)
  add_test(NAME abr.${name}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/abr_rate.sh $<TARGET_FILE:tolvcli>
            ${CMAKE_CURRENT_BINARY_DIR}/abr/${name} ${input} ${kbps})
  set_tests_properties(abr.${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS e2e)
endforeach()
