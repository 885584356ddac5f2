# Once more on a real X server (Xvfb), leaving the dialog's pictures in
# <build>/artefacts/glimstead/.
find_program(GLIMSTEAD_XVFB_RUN xvfb-run)
if(GLIMSTEAD_XVFB_RUN)
  add_test(NAME ${TEST_NAME}_xvfb COMMAND ${GLIMSTEAD_XVFB_RUN} -a $<TARGET_FILE:${TEST_TARGET}>)
  set_tests_properties(${TEST_NAME}_xvfb PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=xcb;NALVEX_DRY_RUN=1;NALVEX_BUILD_DIR=${CMAKE_BINARY_DIR};NALVEX_SOURCE_DIR=${CMAKE_SOURCE_DIR};GLIMSTEAD_SCREENSHOTS=1"
    TIMEOUT 300)
endif()
