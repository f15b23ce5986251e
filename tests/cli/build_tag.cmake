# Every external name of a per-build object carries its build tag.
foreach(b lbd hbd)
  add_test(NAME build_tag.${b}
    COMMAND ${CMAKE_COMMAND} -DBUILD=${b} "-DOBJS=$<TARGET_OBJECTS:tolv_${b}>"
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cli/check_build_tag.cmake)
endforeach()
