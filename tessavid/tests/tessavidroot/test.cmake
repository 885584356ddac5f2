# Drives the real tessavid program against the board simulator (through the
# substitute libusb); the service-layer test program doubles as a client that
# runs as another user.
target_link_libraries(${TEST_TARGET} PRIVATE boardsim_harness)
add_dependencies(${TEST_TARGET} tessavid brasscore_service)
set_property(TEST ${TEST_NAME} APPEND PROPERTY ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/simusb")
