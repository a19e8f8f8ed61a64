# The console program's own files; the engine comes with vexlor_core.
target_link_libraries(${exe} PRIVATE vexlor_cli)
