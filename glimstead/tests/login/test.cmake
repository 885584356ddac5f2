# Logs in against the cloud emulator.
target_link_libraries(${TEST_TARGET} PRIVATE cloudemu_harness)
