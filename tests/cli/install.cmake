# Installs this build into a temporary prefix and builds and runs the example
# program against the installed tolv, through pkg-config and find_package.
add_test(NAME install.example
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/check_install.sh ${CMAKE_COMMAND}
          ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/install
          ${CMAKE_CXX_COMPILER} ${CMAKE_GENERATOR})
set_tests_properties(install.example PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
