# Lists the cases of a GoogleTest binary into a file of CTest tests (see GTestCases.cmake).
# Run as cmake -P with NAME, EXECUTABLE, OUTPUT, TEST_ENVIRONMENT, TEST_LABELS, TEST_ARGS,
# STORY_RESULT (empty unless the cases form a story), RESULT_CHECKER and TEST_FIXTURES (fixtures
# that every case requires, empty for none).
execute_process(
  COMMAND ${EXECUTABLE} --gtest_list_tests
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _err
  RESULT_VARIABLE _rc
  TIMEOUT 60)
if(NOT _rc EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${_rc}):\n${_out}\n${_err}")
endif()

# The lists come escaped through the build's command line.
foreach(_v TEST_ENVIRONMENT TEST_LABELS TEST_ARGS)
  string(REPLACE "\\;" ";" ${_v} "${${_v}}")
endforeach()

# Quoted for a CMake file: backslashes, quotes and dollars kept as they are; lists stay lists.
function(_quote out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "$" "\\$" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

_quote(_env "${TEST_ENVIRONMENT}")
_quote(_labels "${TEST_LABELS}")
_quote(_exe "${EXECUTABLE}")
set(_args "")
foreach(_a ${TEST_ARGS})
  _quote(_q "${_a}")
  string(APPEND _args " ${_q}")
endforeach()
# A case that calls GTEST_SKIP is shown as skipped, not as passed.
set(_common "ENVIRONMENT ${_env} LABELS ${_labels} SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\"")
# The fixtures every case requires, and a story's cases its first test's as well.
set(_fixtures "")
set(_story_fixtures "${NAME}")
if(TEST_FIXTURES)
  set(_fixtures " FIXTURES_REQUIRED \"${TEST_FIXTURES}\"")
  set(_story_fixtures "${NAME};${TEST_FIXTURES}")
endif()

set(_text "# Made by gtest-cases-list.cmake from ${EXECUTABLE} --gtest_list_tests.\n")
if(STORY_RESULT)
  _quote(_result "${STORY_RESULT}")
  string(APPEND _text
    "add_test(${NAME} \"${RESULT_CHECKER}\" --run ${_result} ${_exe}${_args})\n"
    "set_tests_properties(${NAME} PROPERTIES ${_common} FIXTURES_SETUP ${NAME}${_fixtures})\n")
endif()

string(REPLACE "\n" ";" _lines "${_out}")
set(_suite "")
foreach(_line ${_lines})
  # "Suite.", "Prefix/Suite.  # TypeParam = int", "  Case", "  Case/0  # GetParam() = 1"
  string(REGEX REPLACE "#.*" "" _line "${_line}")
  string(REGEX REPLACE "[ \t\r]+$" "" _line "${_line}")
  if(_line STREQUAL "")
    continue()
  endif()
  if(_line MATCHES "^[^ ]")
    set(_suite "${_line}")
    continue()
  endif()
  string(STRIP "${_line}" _case)
  if(_suite MATCHES "^DISABLED_" OR _case MATCHES "^DISABLED_")
    continue()
  endif()
  set(_full "${_suite}${_case}")
  _quote(_test "${NAME}.${_full}")
  if(STORY_RESULT)
    string(APPEND _text
      "add_test(${_test} \"${RESULT_CHECKER}\" ${_result} \"${_full}\")\n"
      "set_tests_properties(${_test} PROPERTIES ${_common} FIXTURES_REQUIRED \"${_story_fixtures}\")\n")
  else()
    string(APPEND _text
      "add_test(${_test} ${_exe}${_args} \"--gtest_filter=${_full}\")\n"
      "set_tests_properties(${_test} PROPERTIES ${_common}${_fixtures})\n")
  endif()
endforeach()
file(WRITE ${OUTPUT} "${_text}")
