# The manager client always talks to localhost:8088.
set_tests_properties(${TEST_NAME} PROPERTIES RESOURCE_LOCK port8088)
