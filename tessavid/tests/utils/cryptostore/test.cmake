target_link_libraries(${TEST_TARGET} PRIVATE cloudemu_harness)
add_dependencies(${TEST_TARGET} sessionstore)
target_compile_definitions(${TEST_TARGET} PRIVATE SESSIONSTORE_PROGRAM="$<TARGET_FILE:sessionstore>")
set_tests_properties(${TEST_NAME} PROPERTIES TIMEOUT 300)
