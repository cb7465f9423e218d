# Each case of a GoogleTest binary as a CTest test of its own, named BINARY_TEST.Suite.Case, so
# that `ctest -R Suite.Case` runs one case and a failure is named by its case.
#
# The cases are listed from the binary after each build of it (--gtest_list_tests, by
# gtest-cases-list.cmake) into a file that CTest includes, as gtest_discover_tests does; this
# version also gives the listing the build's sanitizer options and knows binaries whose cases
# form one story:
#
#   independent (the default): each case runs alone, `BINARY --gtest_filter=Suite.Case`, with
#     the environment and labels given. A process per case costs a few milliseconds; the
#     fixtures that a case needs (a binder world, a service manager) are made per process
#     anyway.
#   STORY: the cases share process-wide state and run in the order written, each from the state
#     the previous one left. They run once, together, as the test NAME (which writes their
#     results as JSON), and each case is a test NAME.Suite.Case that reports its own result
#     from there; CTest runs NAME first whenever a case of it is selected (a fixture).
#
# vt_gtest_cases(NAME TARGET [STORY] [ENVIRONMENT var=value...] [LABELS label...] [ARGS arg...])
function(vt_gtest_cases name target)
  cmake_parse_arguments(C "STORY" "" "ENVIRONMENT;LABELS;ARGS" ${ARGN})
  set(_cases ${CMAKE_CURRENT_BINARY_DIR}/${name}.cases.cmake)
  set(_include ${CMAKE_CURRENT_BINARY_DIR}/${name}.include.cmake)
  set(_story_result "")
  if(C_STORY)
    set(_story_result ${CMAKE_CURRENT_BINARY_DIR}/${name}.results.json)
  endif()
  # The listing runs the binary: in a sanitizer build with that build's run-time options, less
  # leak checking (a listing is no test, and its exit is no place for a report).
  set(_list_env "")
  foreach(_e ${VT_SANITIZER_ENV})
    if(_e MATCHES "^ASAN_OPTIONS=")
      string(APPEND _e ":detect_leaks=0")
    endif()
    list(APPEND _list_env "${_e}")
  endforeach()
  string(REPLACE ";" "\\;" _env_arg "${C_ENVIRONMENT}")
  string(REPLACE ";" "\\;" _labels_arg "${C_LABELS}")
  string(REPLACE ";" "\\;" _args_arg "${C_ARGS}")
  add_custom_command(OUTPUT ${_cases}
    COMMAND ${CMAKE_COMMAND} -E env ${_list_env}
      ${CMAKE_COMMAND}
        -D NAME=${name}
        -D EXECUTABLE=$<TARGET_FILE:${target}>
        -D OUTPUT=${_cases}
        "-D TEST_ENVIRONMENT=${_env_arg}"
        "-D TEST_LABELS=${_labels_arg}"
        "-D TEST_ARGS=${_args_arg}"
        -D STORY_RESULT=${_story_result}
        -D RESULT_CHECKER=${VT_GTEST_CASE_RESULT}
        "-D TEST_FIXTURES=${VT_TEST_FIXTURES}"
        -P ${VT_GTEST_CASES_LIST}
    DEPENDS ${target} ${VT_GTEST_CASES_LIST}
    COMMENT "Listing the cases of ${name}"
    VERBATIM)
  add_custom_target(${name}_cases ALL DEPENDS ${_cases})
  # Before the first build there is no list: one test says so instead of none at all.
  file(WRITE ${_include}
    "if(EXISTS \"${_cases}\")\n"
    "  include(\"${_cases}\")\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT \"${CMAKE_COMMAND}\" -E echo \"${name} is not built yet; build first\")\n"
    "  set_tests_properties(${name}_NOT_BUILT PROPERTIES WILL_FAIL TRUE)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
endfunction()

set(VT_GTEST_CASES_LIST ${CMAKE_CURRENT_LIST_DIR}/gtest-cases-list.cmake)
set(VT_GTEST_CASE_RESULT ${CMAKE_CURRENT_LIST_DIR}/gtest-case-result)
