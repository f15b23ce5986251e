# End-to-end matrix: each row is its own CTest (name; clip; size; frames;
# parameters; for the rows encoded through the library interface, the options
# of lib_encode; or "nal:" and the NAL unit types the stream must hold).
add_executable(nal_reframe ${CMAKE_CURRENT_SOURCE_DIR}/tools/nal_reframe.cpp)
add_executable(lib_encode ${CMAKE_CURRENT_SOURCE_DIR}/tools/lib_encode.cpp)
target_link_libraries(lib_encode PRIVATE tolv)
include(${CMAKE_CURRENT_SOURCE_DIR}/e2e/matrix.cmake)
set(TOLV_MEDIA_DIR ${PROJECT_SOURCE_DIR}/../shared/media)
set(TOLV_REF_DECODER ${PROJECT_SOURCE_DIR}/../shared/tools/hevc-ref-decoder/TAppDecoderStatic)
foreach(row ${TOLV_E2E_ROWS} ${TOLV_E2E_LIB_ROWS})
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 name)
  list(GET f 1 clip)
  list(GET f 2 size)
  list(GET f 3 frames)
  list(GET f 4 params)
  set(lib)
  set(env "TOLV_REF_DECODER=${TOLV_REF_DECODER}")
  list(LENGTH f n)
  if(n GREATER 5)
    list(GET f 5 opts)
    if(opts MATCHES "^nal:(.*)")
      list(APPEND env "TOLV_E2E_NAL_TYPES=${CMAKE_MATCH_1}")
    else()
      set(lib $<TARGET_FILE:lib_encode> "${opts}")
    endif()
  endif()
  add_test(NAME e2e.${name}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run_e2e.sh $<TARGET_FILE:tolvcli>
            $<TARGET_FILE:nal_reframe> ${CMAKE_CURRENT_BINARY_DIR}/e2e/${name}
            ${TOLV_MEDIA_DIR} "${clip}" ${size} ${frames} "${params}" ${lib})
  tolv_e2e_timeout(timeout ${size} ${frames})
  set_tests_properties(e2e.${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS e2e TIMEOUT ${timeout}
                       ENVIRONMENT "${env}")
endforeach()
