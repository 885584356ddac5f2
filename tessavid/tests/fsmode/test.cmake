# Runs the storage mode against the board simulator (through the substitute
# libusb) and the in-process operator emulator.
target_link_libraries(${TEST_TARGET} PRIVATE boardsim_harness ofdemulator)
set_property(TEST ${TEST_NAME} APPEND PROPERTY ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/simusb")
