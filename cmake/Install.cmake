# Installation and the Debian package.
#
#   cmake --install build [--prefix /opt/nalvex]    (DESTDIR for a staging root)
#   scripts/package                                 (build-package/nalvex_<version>_<arch>.deb)
#
# Programs in <prefix>/bin, the shared libraries in <prefix>/lib (found
# through the programs' run path), translations in <prefix>/share/translations,
# the systemd units of the fiscal server and the services manager in
# /lib/systemd/system. The state lives in /var/lib/nalvex, owned by the
# system account nalvex that the package's maintainer scripts create.

set(NALVEX_ACCOUNT nalvex)
set(NALVEX_STATE /var/lib/nalvex)
set(NALVEX_UNIT_DIR /lib/systemd/system)
set(NALVEX_PREFIX ${CMAKE_INSTALL_PREFIX})
# The umask of the units, and of the start line the package prints where
# systemd does not run.
set(NALVEX_UMASK 0027)

set(NALVEX_INSTALLED_PROGRAMS tessavid sessionstore ostrevan glimstead)
set(NALVEX_INSTALLED_LIBRARIES brasscore pellan quennel brassserial)
install(TARGETS ${NALVEX_INSTALLED_PROGRAMS} RUNTIME DESTINATION bin)
# The run-time libraries only: nothing is built against an installation, so
# the development links (lib<name>.so) stay out.
install(TARGETS ${NALVEX_INSTALLED_LIBRARIES} LIBRARY DESTINATION lib NAMELINK_SKIP)
install(FILES ${CMAKE_BINARY_DIR}/translations/glimstead_ru.qm DESTINATION share/translations OPTIONAL)
# The backup and restore commands: one script, whose name chooses what it
# does (docs/operations.md, "Online backup" and "Restore").
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/nalvex-backup DESTINATION bin)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/nalvex-backup DESTINATION bin RENAME nalvex-restore)
# The configuration an installation starts with (the HTTP port, the cloud
# placeholder): the maintainer script copies each into the work root's
# .config when it is missing there, and never overwrites the admin's.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/defaults/tessavid.conf
              ${CMAKE_SOURCE_DIR}/packaging/defaults/tessavidlistener.conf
        DESTINATION share/defaults)
# The administrator's note and the package's copyright and changelog.
set(NALVEX_DOC_DIR /usr/share/doc/nalvex)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
# The changelog's top entry is the version project(VERSION) gives: while the
# written changelog has no entry for it yet, one is put on top, dated now
# (or at SOURCE_DATE_EPOCH), so that a bump of that line alone packages.
file(READ ${CMAKE_SOURCE_DIR}/packaging/debian/changelog NALVEX_CHANGELOG)
string(REPLACE "." "\\." NALVEX_VERSION_PATTERN "${PROJECT_VERSION}")
if(NOT NALVEX_CHANGELOG MATCHES "^nalvex \\(${NALVEX_VERSION_PATTERN}\\) ")
  string(TIMESTAMP NALVEX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(REGEX MATCH "\n -- [^>]*>" NALVEX_CHANGELOG_MAINTAINER "${NALVEX_CHANGELOG}")
  string(STRIP "${NALVEX_CHANGELOG_MAINTAINER}" NALVEX_CHANGELOG_MAINTAINER)
  set(NALVEX_CHANGELOG "nalvex (${PROJECT_VERSION}) stable; urgency=medium

  * Version ${PROJECT_VERSION}; its changes are those of the sources it is
    built from since the entry below.

 ${NALVEX_CHANGELOG_MAINTAINER}  ${NALVEX_CHANGELOG_DATE}

${NALVEX_CHANGELOG}")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/changelog "${NALVEX_CHANGELOG}")
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
              ${CMAKE_SOURCE_DIR}/docs/operations.md
        DESTINATION ${NALVEX_DOC_DIR})
# The package installs under /opt on purpose; lintian is told so.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides DESTINATION /usr/share/lintian/overrides
        RENAME nalvex)
# What the installation needs built, and nothing else (no tests, emulators
# or benchmarks): scripts/package builds only this.
add_custom_target(package_content)
add_dependencies(package_content ${NALVEX_INSTALLED_PROGRAMS} ${NALVEX_INSTALLED_LIBRARIES} nalvex_commit)
if(TARGET glimstead_translations)
  add_dependencies(package_content glimstead_translations)
endif()

# The units say what "tessavid -install" and "ostrevan -install" write for
# the account and the state folder above (the package test compares them).
foreach(NALVEX_UNIT tessavid ostrevan)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/unit.service.in
                 ${CMAKE_BINARY_DIR}/packaging/${NALVEX_UNIT}.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${NALVEX_UNIT}.service DESTINATION ${NALVEX_UNIT_DIR})
endforeach()
# What the three scripts share (what runs, what was stopped, how a start is
# known to have happened), put into each.
file(READ ${CMAKE_SOURCE_DIR}/packaging/debian/services.sh.in NALVEX_SERVICES_FRAGMENT)
string(CONFIGURE "${NALVEX_SERVICES_FRAGMENT}" NALVEX_SERVICES_FRAGMENT @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/services.sh.in)
foreach(script preinst postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${script}.in
                 ${CMAKE_BINARY_DIR}/packaging/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nalvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The package's version carries the build's commit, as its programs say it:
# <version>+git<commit time>.<commit> (cmake/BuildCommit.cmake), so that two
# builds differ and a later commit is the upgrade. Read when the package is
# made, from what the last build found (package_content builds it).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/CPackCommit.cmake)
set(CPACK_NALVEX_COMMIT_FILE ${NALVEX_GENERATED_DIR}/nalvexcommit.cmake)
set(CPACK_PACKAGE_CONTACT "nalvex maintainers <nalvex@orvenna.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Fiscal server for online cash registers")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The long description, under the summary (CPack indents its lines).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Each fiscal storage module on a USB-to-I2C board becomes a network cash
register that point-of-sale programs drive over HTTP; the fiscal documents go
to the fiscal data operator and to the maker's cloud. The package holds the
fiscal server, its services manager, the desktop configurator and the session
store tool.")
# The libraries the programs link are found by dpkg-shlibdeps (the package's
# own beside them, through their run path); listed here only what is loaded
# or run without being linked: the SQLite driver of Qt, and useradd and
# groupadd for the maintainer script.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt5sql5-sqlite, passwd")
# Stripped programs and libraries; their debug symbols go to the package
# nalvex-dbgsym (a .ddeb beside the .deb).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/debian/preinst
    ${CMAKE_BINARY_DIR}/packaging/debian/postinst
    ${CMAKE_BINARY_DIR}/packaging/debian/prerm
    ${CMAKE_BINARY_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package as CI sees it: files, units, control data (and, with
# NALVEX_PACKAGE_INSTALL=1 as root, a real installation), then the
# end-to-end suite run by the installed programs of the staging root.
find_package(Python3 COMPONENTS Interpreter)
add_test(NAME install.package COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/check-package.sh ${CMAKE_BINARY_DIR})
# It builds the package's own optimised tree, installs, upgrades and removes
# it and runs lintian where installed: about 200 s alone, more beside the
# whole suite on a small machine.
set_tests_properties(install.package PROPERTIES FIXTURES_SETUP nalvex_stage TIMEOUT 1500 COST 1000
                     RESOURCE_LOCK nalvex_package ENVIRONMENT "NALVEX_DRY_RUN=1;NALVEX_BUILD_TYPE=${CMAKE_BUILD_TYPE}")
if(Python3_Interpreter_FOUND)
  add_test(NAME install.e2e
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tessavid/tests/e2e/e2e_api.py ${CMAKE_BINARY_DIR})
  set_tests_properties(install.e2e PROPERTIES FIXTURES_REQUIRED nalvex_stage TIMEOUT 600
                       ENVIRONMENT "NALVEX_DRY_RUN=1;NALVEX_PROGRAM_DIR=${CMAKE_BINARY_DIR}/stage/opt/nalvex/bin")
  # The maintainer scripts killed at random points (fresh install, upgrade
  # from the previous release, install over itself, removal; with and
  # without systemd), then the package configured or installed again: the
  # server answers or the package manager says which did not start, and no
  # file of the work root is lost or changed. Each case in namespaces of its
  # own (overlays of /etc, /usr and /var): the machine is never touched.
  add_test(NAME install.killed COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/tests/package_killed.py ${CMAKE_BINARY_DIR})
  set_tests_properties(install.killed PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1500 COST 900
                     RESOURCE_LOCK nalvex_package ENVIRONMENT "NALVEX_KILL_POINTS=2")
endif()
