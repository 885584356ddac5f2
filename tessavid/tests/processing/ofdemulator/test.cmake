# Runs against the in-process operator emulator.
target_link_libraries(${TEST_TARGET} PRIVATE ofdemulator)
# One case starts the ofdemu program from the build folder.
add_dependencies(${TEST_TARGET} ofdemu)
