# The real services manager next to the test program; it holds the fixed
# guard port while it runs.
add_dependencies(${TEST_TARGET} ostrevan)
set_tests_properties(${TEST_NAME} PROPERTIES RESOURCE_LOCK ostrevan_guard_port)
