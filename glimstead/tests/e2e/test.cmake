# The real fiscal server over the board simulator; it and the configurator
# call the cloud emulator. The server listens on a free port, where the
# configurator is pointed (GLIMSTEAD_SERVER_PORT).
target_link_libraries(${TEST_TARGET} PRIVATE cloudemu_harness boardsim_harness)
add_dependencies(${TEST_TARGET} tessavid sessionstore boardsim simusb)
set_tests_properties(${TEST_NAME} PROPERTIES TIMEOUT 300)
# Once more in Russian, as a shop's desktop has it.
add_test(NAME ${TEST_NAME}_ru COMMAND ${TEST_TARGET})
set_tests_properties(${TEST_NAME}_ru PROPERTIES
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;NALVEX_DRY_RUN=1;NALVEX_BUILD_DIR=${CMAKE_BINARY_DIR};NALVEX_SOURCE_DIR=${CMAKE_SOURCE_DIR};GLIMSTEAD_E2E_LOCALE=ru_RU"
  TIMEOUT 300)
if(TARGET glimstead_translations)
  add_dependencies(${TEST_TARGET} glimstead_translations)
endif()
# On a real X server (Xvfb) when there is one: the launcher runs the test
# program under xvfb-run, the pictures are those an operator would see.
find_program(GLIMSTEAD_XVFB_RUN xvfb-run)
if(GLIMSTEAD_XVFB_RUN)
  set_target_properties(${TEST_TARGET} PROPERTIES CROSSCOMPILING_EMULATOR "${GLIMSTEAD_XVFB_RUN};-a")
  set_property(TEST ${TEST_NAME} ${TEST_NAME}_ru APPEND PROPERTY ENVIRONMENT "QT_QPA_PLATFORM=xcb")
endif()
