# Installation and the Debian package. Include it at the end of the top-level CMakeLists.txt,
# after the targets fwdl and fwimage exist.
include(GNUInstallDirs)

install(TARGETS fwdl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The named form is the same program under a name that begins with "xdl": the link made
# beside fwdl at build time goes in as a link.
install(FILES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/xdl DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET fwimage)
  install(TARGETS fwimage RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Manual pages, compressed as Debian keeps them; xdl(1) is a link to fwdl(1).
set(FWDL_MAN_DIR ${CMAKE_BINARY_DIR}/man)
find_program(FWDL_GZIP gzip REQUIRED)
set(FWDL_MAN_PAGES)
foreach(page fwdl.1 fwimage.1)
  add_custom_command(OUTPUT ${FWDL_MAN_DIR}/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FWDL_MAN_DIR}
    COMMAND ${FWDL_GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/man/${page} > ${FWDL_MAN_DIR}/${page}.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/man/${page}
    VERBATIM)
  list(APPEND FWDL_MAN_PAGES ${FWDL_MAN_DIR}/${page}.gz)
endforeach()
add_custom_target(fwdl_man ALL DEPENDS ${FWDL_MAN_PAGES})
file(MAKE_DIRECTORY ${FWDL_MAN_DIR})
file(CREATE_LINK fwdl.1.gz ${FWDL_MAN_DIR}/xdl.1.gz SYMBOLIC)
install(FILES ${FWDL_MAN_PAGES} ${FWDL_MAN_DIR}/xdl.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian documentation: copyright, the package's change log (gzip -9n, as Debian keeps
# it), and the user guide and backend notes that the manual pages point to.
set(FWDL_DEB_RELEASE 1)
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog FWDL_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT FWDL_CHANGELOG_TOP MATCHES "^atapi-fwdl \\(${PROJECT_VERSION}-${FWDL_DEB_RELEASE}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with '${FWDL_CHANGELOG_TOP}': its top entry "
    "must be version ${PROJECT_VERSION}-${FWDL_DEB_RELEASE}, the package's")
endif()
set(FWDL_DOC_DIR ${CMAKE_BINARY_DIR}/doc)
add_custom_command(OUTPUT ${FWDL_DOC_DIR}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${FWDL_DOC_DIR}
  COMMAND ${FWDL_GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/changelog
    > ${FWDL_DOC_DIR}/changelog.Debian.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(fwdl_doc ALL DEPENDS ${FWDL_DOC_DIR}/changelog.Debian.gz)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${FWDL_DOC_DIR}/changelog.Debian.gz
  ${CMAKE_SOURCE_DIR}/docs/users.md ${CMAKE_SOURCE_DIR}/docs/backends.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian package: cpack -G DEB in the build directory. It passes lintian (tests/package).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME atapi-fwdl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${FWDL_DEB_RELEASE})
set(CPACK_PACKAGE_VENDOR "atapi-fwdl developers")
# .invalid: the project has no mail address of its own.
set(CPACK_PACKAGE_CONTACT "atapi-fwdl developers <atapi-fwdl@atapi-fwdl.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware download utility for ATAPI optical drives")
# The extended description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "fwdl checks a firmware file, identifies the drive, switches it into its\n"
  "loader, sends the ROM code, lets the drive write its flash, reads the code\n"
  "back and compares it, and restarts the drive, all on a fixed 80x25 step\n"
  "screen. It reaches the drive through the IDE ports, through SCSI\n"
  "pass-through, or runs against a simulated drive.\n"
  "fwimage makes and checks firmware images without a drive.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The programs go in without their symbols; the build tree keeps them.
set(CPACK_STRIP_FILES ON)
# The library dependencies as dpkg-shlibdeps (dpkg-dev) finds them in the programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
