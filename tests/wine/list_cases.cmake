# Read by ctest with the tests of a build folder (see tests/wine/cases.cmake):
# declares one test per GoogleTest case of the program VEXLOR_CASES_PROGRAM.
# When the program cannot be listed, one failing test says why, so that a
# program never drops out of the run unseen.
set(_target "${VEXLOR_CASES_TARGET}")
set(_program "${VEXLOR_CASES_PROGRAM}")
set(_log "${VEXLOR_CASES_WORKDIR}/${_target}.list.log")

# A test that fails and shows the file it is given.
macro(_vexlor_failing_case name text)
  file(WRITE "${_log}" "${text}\n")
  add_test("${name}" /bin/sh -c "cat \"$0\"; exit 1" "${_log}")
  set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${VEXLOR_CASES_WORKDIR}" ${VEXLOR_CASES_PROPERTIES})
endmacro()

if(NOT EXISTS "${_program}")
  _vexlor_failing_case("${_target}.NOT_BUILT" "${_program} was not built")
  return()
endif()
if(NOT EXISTS "${VEXLOR_CASES_BUILD}/wine-session.env")
  _vexlor_failing_case("${_target}.NO_WINE_SESSION"
    "no wine session in ${VEXLOR_CASES_BUILD}: run tests/wine/session.sh start ${VEXLOR_CASES_BUILD} before ctest")
  return()
endif()

execute_process(
  COMMAND ${VEXLOR_CASES_EMULATOR} "${_program}" --gtest_list_tests
  WORKING_DIRECTORY "${VEXLOR_CASES_WORKDIR}"
  TIMEOUT 120
  INPUT_FILE /dev/null
  OUTPUT_VARIABLE _listing
  ERROR_VARIABLE _errors
  RESULT_VARIABLE _result)

# Windows programs end their lines with CR LF. Suites end with ".", cases
# are indented; "# GetParam() = ..." remarks follow typed and value cases.
string(REPLACE "\r" "" _listing "${_listing}")
string(REPLACE ";" "\\;" _listing "${_listing}")
string(REPLACE "\n" ";" _lines "${_listing}")
set(_suite "")
set(_count 0)
set(_locks ${VEXLOR_CASES_LOCKS})
list(REMOVE_ITEM _locks "")
if(_result EQUAL 0)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( +#.*)?$")
      set(_suite "${CMAKE_MATCH_1}")
    elseif(_suite AND _line MATCHES "^  ([A-Za-z_][A-Za-z0-9_/]*)( +#.*)?$")
      set(_case "${CMAKE_MATCH_1}")
      set(_name "${_target}.${_suite}.${_case}")
      add_test("${_name}" ${VEXLOR_CASES_EMULATOR} "${_program}" "--gtest_filter=${_suite}.${_case}")
      # gtest prints this summary only at the end of a whole run, so a
      # program that crashed after a skip does not pass as skipped.
      set_tests_properties("${_name}" PROPERTIES
        WORKING_DIRECTORY "${VEXLOR_CASES_WORKDIR}"
        SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\] 1 test, listed below"
        RESOURCE_LOCK "${_locks}"
        ${VEXLOR_CASES_PROPERTIES})
      if(_suite MATCHES "^DISABLED_" OR _case MATCHES "^DISABLED_")
        set_tests_properties("${_name}" PROPERTIES DISABLED TRUE)
      endif()
      math(EXPR _count "${_count} + 1")
    endif()
  endforeach()
endif()

if(_count EQUAL 0)
  _vexlor_failing_case("${_target}.LIST"
    "${_program} --gtest_list_tests under wine: exit code ${_result}, no test case listed\n${_listing}\n${_errors}")
endif()
