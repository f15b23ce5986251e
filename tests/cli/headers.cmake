# Slice segment headers of tolvcli's streams as FFmpeg's trace_headers reads them.
add_test(NAME e2e.headers
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/check_headers.sh $<TARGET_FILE:tolvcli>
          ${CMAKE_CURRENT_BINARY_DIR}/e2e/headers)
set_tests_properties(e2e.headers PROPERTIES LABELS e2e)
