# The test starts the ofdsim program from the build folder.
add_dependencies(${TEST_TARGET} ofdsim)
