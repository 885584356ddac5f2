# The commit a build is made from, for every build to say beside its version.
#
#   cmake -DSOURCE_DIR=<sources> -DOUTPUT_DIR=<generated> -DPROJECT_VERSION=<x.y.z> -P BuildCommit.cmake
#
# Run once when the build is configured and again at every build (the target
# nalvex_commit), so that a new commit, a checkout or changed sources reach
# the programs without configuring again. Writes, each only when its content
# changes (nothing is compiled again otherwise):
#   <generated>/nalvexcommit.h      NALVEX_COMMIT and NALVEX_BUILD_VERSION
#   <generated>/nalvexcommit.cmake  NALVEX_COMMIT and NALVEX_PACKAGE_VERSION
#
# The commit is git's abbreviated name of HEAD (12 hex digits) of the source
# tree, with "-dirty" when tracked files differ from it: a build of changed
# sources never claims to be the commit's. Sources that are no git work tree
# of their own (a tarball, a copy, no git installed) give "unknown".
#
# The package version is <version>+git<commit time>.<commit>, the commit time
# (the committer's, UTC, yyyyMMddhhmmss) placing a later commit above an
# earlier one for the package manager; ".dirty" follows for changed sources.
# Without a commit it is the version alone.

foreach(var SOURCE_DIR OUTPUT_DIR PROJECT_VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "BuildCommit.cmake needs -D${var}=...")
  endif()
endforeach()

set(commit "")
set(stamp "")
set(dirty FALSE)
set(why "")
find_program(NALVEX_GIT git)
if(NOT NALVEX_GIT)
  set(why "git is not installed")
else()
  # The sources may belong to another user (a build as root of a tree
  # checked out by someone else): this build runs their code anyway, so
  # git is told to trust them. No lock is taken (--no-optional-locks): a
  # build never disturbs a git command at work in the tree.
  set(git ${NALVEX_GIT} -c safe.directory=${SOURCE_DIR} --no-optional-locks -C ${SOURCE_DIR})
  execute_process(COMMAND ${git} rev-parse --show-toplevel
                  RESULT_VARIABLE rc OUTPUT_VARIABLE top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(source_real "${SOURCE_DIR}" REALPATH)
  if(NOT rc EQUAL 0)
    set(why "the sources are no git work tree")
  else()
    get_filename_component(top_real "${top}" REALPATH)
    if(NOT top_real STREQUAL source_real)
      # A copy of the sources lying inside another repository: that one's
      # commit is not theirs.
      set(why "the sources lie inside the git work tree ${top}, not at its top")
    endif()
  endif()
  if(why STREQUAL "")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0
                            ${git} show -s --format=%h%n%cd --abbrev=12 --date=format-local:%Y%m%d%H%M%S HEAD
                    RESULT_VARIABLE rc OUTPUT_VARIABLE shown ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REPLACE "\n" ";" shown "${shown}")
    list(LENGTH shown fields)
    if(rc EQUAL 0 AND fields EQUAL 2)
      list(GET shown 0 commit)
      list(GET shown 1 stamp)
    endif()
    if(NOT commit MATCHES "^[0-9a-f]+$" OR NOT stamp MATCHES "^[0-9]+$")
      string(STRIP "${error}" error)
      set(why "git names no commit of HEAD (${error})")
      set(commit "")
    else()
      execute_process(COMMAND ${git} status --porcelain --untracked-files=no
                      RESULT_VARIABLE rc OUTPUT_VARIABLE changes ERROR_VARIABLE error)
      if(NOT rc EQUAL 0)
        string(STRIP "${error}" error)
        set(why "git cannot tell whether the sources were changed (${error})")
        set(commit "")
      elseif(NOT changes STREQUAL "")
        set(dirty TRUE)
      endif()
    endif()
  endif()
endif()

if(commit STREQUAL "")
  set(NALVEX_COMMIT unknown)
  set(NALVEX_PACKAGE_VERSION "${PROJECT_VERSION}")
elseif(dirty)
  set(NALVEX_COMMIT "${commit}-dirty")
  set(NALVEX_PACKAGE_VERSION "${PROJECT_VERSION}+git${stamp}.${commit}.dirty")
else()
  set(NALVEX_COMMIT "${commit}")
  set(NALVEX_PACKAGE_VERSION "${PROJECT_VERSION}+git${stamp}.${commit}")
endif()

set(header "#pragma once

// Made at every build by cmake/BuildCommit.cmake: the git commit of the
// sources (\"-dirty\" when they were changed, \"unknown\" without git), which
// the programs print beside their version.
#define NALVEX_COMMIT \"${NALVEX_COMMIT}\"
#define NALVEX_BUILD_VERSION \"${PROJECT_VERSION} (commit ${NALVEX_COMMIT})\"
")
set(cmake_file "# Made at every build by cmake/BuildCommit.cmake; read by the packaging.
set(NALVEX_COMMIT \"${NALVEX_COMMIT}\")
set(NALVEX_PACKAGE_VERSION \"${NALVEX_PACKAGE_VERSION}\")
")
set(changed FALSE)
foreach(pair "nalvexcommit.h;header" "nalvexcommit.cmake;cmake_file")
  list(GET pair 0 name)
  list(GET pair 1 content)
  set(path "${OUTPUT_DIR}/${name}")
  set(old "")
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT old STREQUAL "${${content}}")
    file(WRITE "${path}.tmp" "${${content}}")
    file(RENAME "${path}.tmp" "${path}")
    set(changed TRUE)
  endif()
endforeach()
if(changed)
  if(why STREQUAL "")
    message(STATUS "Build commit: ${NALVEX_COMMIT} (package version ${NALVEX_PACKAGE_VERSION})")
  else()
    message(STATUS "Build commit: unknown, ${why} (package version ${NALVEX_PACKAGE_VERSION})")
  endif()
endif()
