# The clean-up test reads back the archives the logger writes.
target_link_libraries(${TEST_TARGET} PRIVATE QuaZip::QuaZip)
