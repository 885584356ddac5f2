# The test builds gzip and raw zlib streams of its own to feed the inflater.
target_link_libraries(${TEST_TARGET} PRIVATE ZLIB::ZLIB)
