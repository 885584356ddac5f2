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

# nalvex_add_tests(<tests-dir> LIBS <libs...>)
# Every tests/tst_<name>.cpp becomes a Qt Test program "<prefix>_<name>"
# registered with CTest. Extra sources of one test sit in tests/<name>/
# (*.cpp, *.h, *.qrc). A tests/<name>/test.cmake, when present, is included
# after the target exists (variables TEST_TARGET and TEST_NAME are set) for
# anything special the test needs.
function(nalvex_add_tests dir)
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
