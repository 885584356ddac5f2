# Runs against the in-process operator emulator.
target_link_libraries(${TEST_TARGET} PRIVATE ofdemulator)
