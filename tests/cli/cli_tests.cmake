# Command-line behaviour of tolvcli: one CTest per case of run_cli_case.sh,
# each checking exit statuses and exact messages.
set(TOLV_CLI_CASES
  help version operands bad_option size_format size_zero size_invalid size_spellings count_format
  raw_by_name missing_input output_unwritable output_full not_video
  decoded_y4m ffmpeg_on_demand decoded_delayed decoded_h264 decoded_truncated decoded_refused
  url_input raw_loop raw_empty raw_pipe loop_pipe stdout_pipe params level_warning verbose oom same_file keep_files dump_unwritable)
foreach(c ${TOLV_CLI_CASES})
  add_test(NAME cli.${c}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cli/run_cli_case.sh ${c} $<TARGET_FILE:tolvcli>
            ${CMAKE_CURRENT_BINARY_DIR}/cli/${c} ${PROJECT_SOURCE_DIR}/../shared/media)
  set_tests_properties(cli.${c} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS cli)
endforeach()

# GOP files (hm-gop): the reader's messages, coding order and slice QPs.
foreach(c hm_gop_errors hm_gop_order)
  add_test(NAME cli.${c}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cli/run_cli_case.sh ${c} $<TARGET_FILE:tolvcli>
            ${CMAKE_CURRENT_BINARY_DIR}/cli/${c} ${PROJECT_SOURCE_DIR}/../shared/media)
  set_tests_properties(cli.${c} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS cli)
endforeach()
