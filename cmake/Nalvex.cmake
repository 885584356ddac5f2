# Shared build helpers.

# nalvex_sources(<out-var> <dir>...): every C++ source, header and Qt resource
# file below the given folders.
function(nalvex_sources out)
  set(result)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${dir}/*.cpp ${dir}/*.h ${dir}/*.qrc)
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# nalvex_version_sources(<source>...): sources that include nalvexversion.h,
# the version the top CMakeLists.txt's project(VERSION) gives, made in the
# build's generated folder. Set per source so that every other source keeps
# its compile line. Call it in the folder that makes the sources' target.
function(nalvex_version_sources)
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(SOURCE ${abs} APPEND PROPERTY INCLUDE_DIRECTORIES ${NALVEX_GENERATED_DIR})
  endforeach()
endfunction()

# nalvex_commit_sources(<source>...): sources that include nalvexcommit.h,
# the commit of the build (made by the target nalvex_commit at every build):
# compiled after it, and again only when it changed.
function(nalvex_commit_sources)
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(SOURCE ${abs} APPEND PROPERTY INCLUDE_DIRECTORIES ${NALVEX_GENERATED_DIR})
    set_property(SOURCE ${abs} APPEND PROPERTY OBJECT_DEPENDS ${NALVEX_GENERATED_DIR}/nalvexcommit.h)
  endforeach()
endfunction()

# nalvex_add_tests(<tests-dir> LIBS <libs...>)
# Every tests/tst_<name>.cpp becomes a Qt Test program "<prefix>_<name>"
# registered with CTest. Extra sources of one test sit in tests/<name>/
# (*.cpp, *.h, *.qrc). A tests/<name>/test.cmake, when present, is included
# after the target exists (variables TEST_TARGET and TEST_NAME are set) for
# anything special the test needs.
# A sanitizer build runs the same tests several times slower: their time-outs
# grow with it (NALVEX_TIMEOUT_SCALE, 3 there unless set), so that a test ends
# for what it finds, not for the instrumentation's cost.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(NALVEX_TIMEOUT_SCALE_DEFAULT 3)
else()
  set(NALVEX_TIMEOUT_SCALE_DEFAULT 1)
endif()
set(NALVEX_TIMEOUT_SCALE ${NALVEX_TIMEOUT_SCALE_DEFAULT} CACHE STRING "Factor on every test's time-out")
if(NOT NALVEX_TIMEOUT_SCALE MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "NALVEX_TIMEOUT_SCALE must be a whole number from 1 up, not '${NALVEX_TIMEOUT_SCALE}'")
endif()
function(nalvex_scale_directory_timeouts)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test ${tests})
    get_test_property(${test} TIMEOUT timeout)
    if(NOT timeout)
      # CTest's own time-out for a test that sets none.
      set(timeout 1500)
    endif()
    math(EXPR timeout "${timeout} * ${NALVEX_TIMEOUT_SCALE}")
    set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout})
  endforeach()
endfunction()
# Every folder that adds tests calls this (nalvex_add_tests does): the
# folder's time-outs are scaled once it has been read whole, whatever set
# them.
function(nalvex_scale_timeouts)
  get_property(scheduled DIRECTORY PROPERTY NALVEX_TIMEOUTS_SCHEDULED)
  if(scheduled OR NALVEX_TIMEOUT_SCALE EQUAL 1)
    return()
  endif()
  set_property(DIRECTORY PROPERTY NALVEX_TIMEOUTS_SCHEDULED TRUE)
  cmake_language(DEFER CALL nalvex_scale_directory_timeouts)
endfunction()

function(nalvex_add_tests dir)
  nalvex_scale_timeouts()
  cmake_parse_arguments(ARG "" "PREFIX" "LIBS" ${ARGN})
  if(NOT ARG_PREFIX)
    get_filename_component(ARG_PREFIX ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/tst_*.cpp)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    string(REGEX REPLACE "^tst_" "" name ${base})
    set(TEST_TARGET ${ARG_PREFIX}_${name})
    set(TEST_NAME ${ARG_PREFIX}.${name})
    nalvex_sources(extra ${dir}/${name})
    add_executable(${TEST_TARGET} ${src} ${extra})
    target_include_directories(${TEST_TARGET} PRIVATE ${dir} ${dir}/${name})
    target_link_libraries(${TEST_TARGET} PRIVATE ${ARG_LIBS} Qt5::Test)
    add_test(NAME ${TEST_NAME} COMMAND ${TEST_TARGET})
    set_tests_properties(${TEST_NAME} PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;NALVEX_DRY_RUN=1;NALVEX_BUILD_DIR=${CMAKE_BINARY_DIR};NALVEX_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      TIMEOUT 300)
    if(EXISTS ${dir}/${name}/test.cmake)
      include(${dir}/${name}/test.cmake)
    endif()
  endforeach()
endfunction()
