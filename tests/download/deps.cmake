# The MBTiles tests read their file back through SQLite itself.
if(NOT WIN32)
  find_package(SQLite3 REQUIRED)
  target_link_libraries(${exe} PRIVATE SQLite::SQLite3)
endif()
