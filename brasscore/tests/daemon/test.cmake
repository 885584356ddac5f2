# The daemon test compiles a translation file at run time.
set_property(TEST ${TEST_NAME} APPEND PROPERTY ENVIRONMENT "NALVEX_LRELEASE=$<TARGET_FILE:Qt5::lrelease>")
