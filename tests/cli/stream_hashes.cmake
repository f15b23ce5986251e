# The streams and reconstruction dumps of small configurations against the
# committed list tests/e2e/stream_hashes.txt: a decision that moves while the
# stream stays valid fails here. Release only: the sanitizers change no
# decision, and the end-to-end rows already run under them.
add_test(NAME stream_hashes
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/stream_hashes.sh $<TARGET_FILE:tolvcli>
          $<TARGET_FILE:lib_encode> ${PROJECT_SOURCE_DIR}/../shared/media)
set_tests_properties(stream_hashes PROPERTIES SKIP_RETURN_CODE 77 LABELS "e2e;no_sanitize")
