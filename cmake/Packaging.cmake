# Installation (`cmake --install`) and the Debian package (`cpack`, see scripts/package).
include(GNUInstallDirs)

install(TARGETS tarnix tarnix-devserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages are installed compressed, as Debian keeps them.
set(TARNIX_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/tarnix.1.gz)
add_custom_command(OUTPUT ${TARNIX_MAN_PAGE}
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/docs/tarnix.1 > ${TARNIX_MAN_PAGE}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/tarnix.1 VERBATIM)
add_custom_target(tarnix_man_page ALL DEPENDS ${TARNIX_MAN_PAGE})
install(FILES ${TARNIX_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnix)
set(CPACK_PACKAGE_VENDOR "tarnix")
set(CPACK_PACKAGE_CONTACT "tarnix developers <dev@${TARNIX_SERVICE_BASE_DOMAIN}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "makes a local web server reachable through an HTTP tunnel")
set(CPACK_PACKAGE_DESCRIPTION
  "tarnix replays the HTTP requests that a hosted tunnel service forwards over WebSocket
connections against a server on localhost, and sends the responses back. tarnix-devserver is
a local stand-in for the tunnel service.")
# The package version carries the build time that the build stamped into the binaries, when it
# has one.
get_directory_property(package_build_time DIRECTORY ${PROJECT_SOURCE_DIR}/src/config
  DEFINITION TARNIX_BUILD_TIME_RESOLVED)
if(NOT package_build_time)
  set(package_build_time "${TARNIX_BUILD_TIME}")
endif()
if(package_build_time MATCHES "^[0-9]+$")
  set(CPACK_PACKAGE_VERSION "${TARNIX_VERSION}+${package_build_time}")
else()
  set(CPACK_PACKAGE_VERSION "${TARNIX_VERSION}")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${TARNIX_SERVICE_BASE_DOMAIN}")
# Dependencies are read from the binaries' shared libraries by dpkg-shlibdeps. libcurl is
# loaded at run time (dlopen), so dpkg-shlibdeps cannot see it: it is named here and the found
# ones are added to it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88)")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
