# The real services manager next to the test program (on a free guard port,
# OSTREVAN_GUARD_PORT).
add_dependencies(${TEST_TARGET} ostrevan)
