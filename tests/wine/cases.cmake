# vexlor_add_wine_cases(<target> [RESOURCE_LOCK <locks...>] [PROPERTIES <name> <value> ...])
#
# Makes every GoogleTest case of the cross-built test program <target> its own
# CTest test "<target>.<Suite>.<Case>", with its own pass, fail or skip (a
# GTEST_SKIP reads as "Skipped"). The cases are listed when ctest starts, by
# running the program under wine with --gtest_list_tests inside the session of
# tests/wine/session.sh (tests/wine/list_cases.cmake): never at build time,
# where wine would make a prefix without the tests' settings.
#
# The cases of one program run one after another, as they did inside one
# process: they share the fixture's tile server and its log, and each program
# numbers its tiles from the same start. Other programs run beside them.
# PROPERTIES are set on every case (single values only); RESOURCE_LOCK adds
# locks to the program's own.
function(vexlor_add_wine_cases target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "RESOURCE_LOCK;PROPERTIES")
  get_property(emulator TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
  if(NOT emulator)
    set(emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(VEXLOR_CASES_TARGET [==[${target}]==])
set(VEXLOR_CASES_PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(VEXLOR_CASES_EMULATOR [==[${emulator}]==])
set(VEXLOR_CASES_BUILD [==[${CMAKE_BINARY_DIR}]==])
set(VEXLOR_CASES_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(VEXLOR_CASES_LOCKS [==[${target};${arg_RESOURCE_LOCK}]==])
set(VEXLOR_CASES_PROPERTIES [==[${arg_PROPERTIES}]==])
include([==[${PROJECT_SOURCE_DIR}/tests/wine/list_cases.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
