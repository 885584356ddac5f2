target_compile_definitions(${TEST_TARGET} PRIVATE
  RANGE_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/tests/httpfileloader/rangeserver.py")
