# The shipped programs read no switch that nobody is told of: every
# environment name of ours (VEXLOR_...) that a shipped program holds, as
# narrow or wide text, is one the README names, and none is a test-only one.
# Symbols cannot show this (a name read by getenv is data, not a symbol).
#
#   cmake -DREADME=<README.md> -DSHIPPED=<program|program>
#         -DTEST_ONLY=<NAME|NAME> -P tests/walls/shipped_switches.cmake
#
# A program in which no VEXLOR_ name is found at all fails: the scan would be
# blind (the decoder's VEXLOR_CPU is in every one of them).
cmake_minimum_required(VERSION 3.20)
foreach(var README SHIPPED TEST_ONLY)
  if(NOT ${var})
    message(FATAL_ERROR "shipped_switches.cmake needs -D${var}=...")
  endif()
  string(REPLACE "|" ";" ${var} "${${var}}")
endforeach()

file(READ "${README}" readme)
set(bad 0)
foreach(program ${SHIPPED})
  # Narrow text, and wide text of both widths: wchar_t is 2 bytes on
  # Windows, 4 on Linux.
  set(names)
  foreach(encoding UTF-8 UTF-16LE UTF-32LE)
    file(STRINGS "${program}" found ENCODING ${encoding} REGEX "VEXLOR_[A-Z0-9_]+")
    foreach(line ${found})
      string(REGEX MATCHALL "VEXLOR_[A-Z0-9_]+" matches "${line}")
      list(APPEND names ${matches})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  if(NOT names)
    message(FATAL_ERROR "${program}: no VEXLOR_ name found at all; the scan cannot see what the program holds")
  endif()
  foreach(name ${names})
    if(name IN_LIST TEST_ONLY)
      message("${program}: holds the test-only switch ${name}")
      math(EXPR bad "${bad} + 1")
    else()
      string(FIND "${readme}" "`${name}" at)
      if(at LESS 0)
        message("${program}: holds ${name}, which the README does not name")
        math(EXPR bad "${bad} + 1")
      endif()
    endif()
  endforeach()
  message("${program}: ${names}")
endforeach()
if(bad GREATER 0)
  message(FATAL_ERROR "${bad} switch(es) in shipped programs that users are not told of")
endif()
