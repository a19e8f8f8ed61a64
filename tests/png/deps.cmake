# The native decoder tests compare with libpng (reference only; the product
# has its own decoder). The cross build has no libpng: its tests are portable.
if(NOT WIN32)
  find_package(PNG REQUIRED)
  find_package(ZLIB REQUIRED)
  target_link_libraries(${exe} PRIVATE PNG::PNG ZLIB::ZLIB)
  # Every decoder test a second time on the plain paths (no optional CPU
  # feature), against the same inputs and references as the fast paths.
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 TEST_PREFIX "plain/"
    PROPERTIES LABELS native TIMEOUT 300 ENVIRONMENT VEXLOR_CPU=plain)
  # The fuzz target's judge, for the replay of its kept crashers.
  target_sources(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz/png_differential.cpp)
  # PngVerify judged by libpng and zlib (verify_test.cpp).
  target_sources(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests/png/reference/verify_reference.cpp
    ${CMAKE_SOURCE_DIR}/tests/png/reference/strict_readers.cpp)
  target_compile_definitions(${exe} PRIVATE VEXLOR_VERIFY_REFERENCE=1)
endif()
