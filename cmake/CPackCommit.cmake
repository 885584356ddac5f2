# Read by cpack (CPACK_PROJECT_CONFIG_FILE) when the package is made: the
# Debian package's version is the one the build's commit gives
# (cmake/BuildCommit.cmake, run at every build).
if(NOT EXISTS "${CPACK_NALVEX_COMMIT_FILE}")
  message(FATAL_ERROR "${CPACK_NALVEX_COMMIT_FILE} is missing: build the target package_content first")
endif()
include("${CPACK_NALVEX_COMMIT_FILE}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${NALVEX_PACKAGE_VERSION}")
