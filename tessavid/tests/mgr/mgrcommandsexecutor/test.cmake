# The registration road runs real register threads against the board
# simulator (through the substitute libusb).
target_link_libraries(${TEST_TARGET} PRIVATE boardsim_harness)
set_property(TEST ${TEST_NAME} APPEND PROPERTY ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/simusb")
