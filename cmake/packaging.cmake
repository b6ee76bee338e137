# Installation and the Debian package.
#
#   cmake --install BUILD [--prefix DIR]     the executable and its manual page
#   (cd BUILD && cpack)                      BUILD/fendrelupload_VERSION_amd64.deb
#
# The executable's own install rule is in src/CMakeLists.txt. The package's
# dependencies are worked out by dpkg-shlibdeps from the libraries the
# executable links, so they follow whatever this build linked.
include(GNUInstallDirs)

# The manual page carries the project version.
configure_file(${PROJECT_SOURCE_DIR}/man/fendrelupload.1.in ${PROJECT_BINARY_DIR}/man/fendrelupload.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/man/fendrelupload.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fendrelupload)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "fendrelupload")
set(CPACK_PACKAGE_CONTACT "fendrelupload maintainers <fendrelupload@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "upload one file to support and get an upload identifier")
set(CPACK_PACKAGE_DESCRIPTION
    "fendrelupload uploads one file to the Azure Blob Storage container built into\n"
    "it, as staged blocks committed by one block list, with a one-line progress\n"
    "display, and prints a ten-character upload identifier to pass on to support.")
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
