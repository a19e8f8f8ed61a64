# The shipped programs hold no test hook: no symbol that only the test-only
# libraries define (the platform's testing.cpp, the decoder's *_testing.cpp)
# is defined in vexlor.exe, vexlor-cli or vexlor-cli.exe.
#
#   cmake -DNM=<nm> -DHOOK_LIBRARIES=<a|b> -DPRODUCT_LIBRARIES=<a|b|...>
#         -DSHIPPED=<program|program> -P tests/walls/test_hooks.cmake
#
# A hook is a global symbol that a test-only library defines in its own code
# (text, data, read-only data) and no product library defines too (shared
# instantiations of inline code are no hooks). The check fails when it finds
# no hook at all, or a program without a symbol table: it would hold whatever
# the programs contain.
cmake_minimum_required(VERSION 3.20)
foreach(var NM HOOK_LIBRARIES PRODUCT_LIBRARIES SHIPPED)
  if(NOT ${var})
    message(FATAL_ERROR "test_hooks.cmake needs -D${var}=...")
  endif()
  string(REPLACE "|" ";" ${var} "${${var}}")
endforeach()

# The global symbols that file defines; "strong" keeps only those in its own
# text, data and read-only data.
function(defined_symbols file kind out)
  execute_process(COMMAND ${NM} -g --defined-only "${file}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}: ${errors}")
  endif()
  if(kind STREQUAL "strong")
    string(REGEX MATCHALL "[0-9a-fA-F]+ [TDRB] [^\n]+" lines "${listing}")
  else()
    string(REGEX MATCHALL "[0-9a-fA-F]* ?[A-Za-z] [^\n]+" lines "${listing}")
  endif()
  set(names)
  foreach(line ${lines})
    string(REGEX REPLACE "^[0-9a-fA-F]* ?[A-Za-z] " "" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

set(hooks)
foreach(library ${HOOK_LIBRARIES})
  defined_symbols("${library}" strong names)
  list(APPEND hooks ${names})
endforeach()
foreach(library ${PRODUCT_LIBRARIES})
  defined_symbols("${library}" any names)
  if(names)
    list(REMOVE_ITEM hooks ${names})
  endif()
endforeach()
list(REMOVE_DUPLICATES hooks)
list(LENGTH hooks hook_count)
if(hook_count EQUAL 0)
  message(FATAL_ERROR "no test hook found in ${HOOK_LIBRARIES}: nothing to look for")
endif()

set(found 0)
foreach(program ${SHIPPED})
  defined_symbols("${program}" any names)
  list(LENGTH names count)
  if(count LESS 100)
    message(FATAL_ERROR "${program} shows ${count} symbols: without its symbol table it cannot be checked")
  endif()
  foreach(hook ${hooks})
    if(hook IN_LIST names)
      message("${program}: holds the test hook ${hook}")
      math(EXPR found "${found} + 1")
    endif()
  endforeach()
endforeach()
if(found GREATER 0)
  message(FATAL_ERROR "${found} test hook(s) in shipped programs")
endif()
message("no shipped program holds any of the ${hook_count} test hooks")
