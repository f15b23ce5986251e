# Long loop-over encodes (flat memory, decodable past the order-count wrap);
# kept out of the sanitizer run, where they are slow and the peak memory says little.
add_test(NAME cli.long_run
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cli/run_cli_case.sh long_run $<TARGET_FILE:tolvcli>
          ${CMAKE_CURRENT_BINARY_DIR}/cli/long_run ${PROJECT_SOURCE_DIR}/../shared/media)
set_tests_properties(cli.long_run PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS "cli;no_sanitize")
