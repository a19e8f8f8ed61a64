# The walls between the rooms, read from the #include lines of the sources:
#
#   cmake -DVEXLOR_SOURCE_DIR=<repository> -P tests/walls/includes.cmake
#
# Every breach is listed as "<file>: <directive>: <rule>"; the script fails
# when there is one, or when it found no source to read.
#
#   the engine (geo/, download/, png/) and platform/ include nothing of the
#     two front ends, app/ and cli/;
#   geo/ includes nothing of download/, png/ nothing of geo/ or download/;
#   platform/ includes nothing of the rooms above it;
#   geo/, download/, png/ and platform/ include nothing of res/ (the
#     dialog's templates and ids belong to app/, which hands them over);
#   app/, cli/, geo/, download/ and png/ reach the system only through
#     platform/: none includes <filesystem>, <fstream>, <unistd.h>,
#     <fcntl.h>, <dirent.h>, <sys/...>, <io.h>, <direct.h> or a Windows
#     header (<windows.h>, <win...h>); <cstdio> stays for its formatting;
#   app/ and cli/ use the engine through its door: of geo/, download/ and
#     png/ they include only the engine's options, events and result
#     (download/engine.h), the sinks, the area types and the decoder's
#     public header (the list in front_end_door below);
#   the test hooks' headers (testing.h, *_testing.h) are included by no
#     shipped source: only the test-only testing.cpp and *_testing.cpp, and
#     the tests, include them.
cmake_minimum_required(VERSION 3.20)
if(NOT VEXLOR_SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DVEXLOR_SOURCE_DIR=<repository> -P includes.cmake")
endif()

# The rooms that a room must not include, and why.
set(forbidden_geo app cli download res)
set(forbidden_download app cli res)
set(forbidden_png app cli geo download res)
set(forbidden_platform app cli geo download png res)
set(why_geo "the tile math stands below the download engine and knows no front end")
set(why_download "the engine knows neither front end nor the dialog's resources")
set(why_png "the decoder stands on the platform alone")
set(why_platform "the platform stands below every room; the program hands over its templates")
set(system_headers_banned app cli geo download png)
# What a front end may include of the engine.
set(front_ends app cli)
set(engine_rooms geo download png)
set(front_end_door
  download/engine.h download/tile_sink.h download/mbtiles_sink.h download/pmtiles_sink.h
  geo/area.h geo/field_number.h geo/map_step.h
  png/png_image.h)
string(REPLACE ";" ", " front_end_door_text "${front_end_door}")
# The headers of the system's own file, folder, process and window calls,
# and the standard library's files (lower case).
set(system_header_pattern "^(filesystem|fstream|unistd\\.h|fcntl\\.h|dirent\\.h|io\\.h|direct\\.h|sys/.*|win[a-z0-9_]*\\.h)$")

set(breaches 0)
set(files_read 0)
foreach(room geo download png platform app cli res)
  file(GLOB_RECURSE sources "${VEXLOR_SOURCE_DIR}/${room}/*.h" "${VEXLOR_SOURCE_DIR}/${room}/*.cpp")
  foreach(source ${sources})
    math(EXPR files_read "${files_read} + 1")
    file(RELATIVE_PATH shown "${VEXLOR_SOURCE_DIR}" "${source}")
    get_filename_component(source_dir "${source}" DIRECTORY)
    get_filename_component(source_name "${source}" NAME)
    set(test_only FALSE)
    if(source_name MATCHES "^testing\\.cpp$|_testing\\.cpp$")
      set(test_only TRUE)
    endif()
    file(STRINGS "${source}" directives REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(directive ${directives})
      string(REGEX MATCH "include[ \t]*([<\"])([^>\"]+)[>\"]" _ "${directive}")
      set(delimiter "${CMAKE_MATCH_1}")
      set(target "${CMAKE_MATCH_2}")
      string(STRIP "${directive}" directive)
      if(delimiter STREQUAL "<")
        string(TOLOWER "${target}" lower)
        if(lower MATCHES "${system_header_pattern}" AND room IN_LIST system_headers_banned)
          message("${shown}: ${directive}: only platform/ touches the system")
          math(EXPR breaches "${breaches} + 1")
        endif()
        continue()
      endif()
      # A quoted path is read from the repository root, or, beginning with
      # "./" or "../", from the including file's folder.
      if(target MATCHES "^\\.\\.?/")
        get_filename_component(resolved "${source_dir}/${target}" ABSOLUTE)
        file(RELATIVE_PATH target "${VEXLOR_SOURCE_DIR}" "${resolved}")
      endif()
      get_filename_component(included_name "${target}" NAME)
      if(NOT test_only AND included_name MATCHES "^testing\\.h$|_testing\\.h$")
        message("${shown}: ${directive}: test hooks are for tests and test-only sources")
        math(EXPR breaches "${breaches} + 1")
      endif()
      string(REGEX MATCH "^[^/]+" included_room "${target}")
      if(room IN_LIST front_ends AND included_room IN_LIST engine_rooms AND NOT target IN_LIST front_end_door)
        message("${shown}: ${directive}: a front end uses the engine through its door (${front_end_door_text})")
        math(EXPR breaches "${breaches} + 1")
      endif()
      if(included_room IN_LIST forbidden_${room})
        message("${shown}: ${directive}: ${room}/ must not include ${included_room}/: ${why_${room}}")
        math(EXPR breaches "${breaches} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(files_read EQUAL 0)
  message(FATAL_ERROR "no source found under ${VEXLOR_SOURCE_DIR}")
endif()
if(breaches GREATER 0)
  message(FATAL_ERROR "${breaches} include(s) break the walls between the rooms (${files_read} files read)")
endif()
message("the walls hold: ${files_read} files read")
