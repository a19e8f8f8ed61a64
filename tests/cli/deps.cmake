# The console program's own files (the engine comes with vexlor_app).
target_link_libraries(${exe} PRIVATE vexlor_cli)
# The process tests run the real program.
if(NOT WIN32)
  target_compile_definitions(${exe} PRIVATE VEXLOR_CLI_PATH="$<TARGET_FILE:vexlor-cli>")
  add_dependencies(${exe} vexlor-cli)
endif()
