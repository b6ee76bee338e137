# Installation and the packages.
#
#   cmake --install BUILD [--prefix DIR]        the executable and its manual page
#   cmake --build BUILD --target package-deb    BUILD/fendrelupload_VERSION-RELEASE_amd64.deb
#   cmake --build BUILD --target package-rpm    BUILD/fendrelupload-VERSION-RELEASE.x86_64.rpm
#
# The package targets build the executable and nothing else (not the tests),
# then run cpack, which with Ninja builds nothing itself. The manual page and
# the Debian documents are written and compressed when the build is
# configured. (With a Makefile generator cpack builds every target first;
# configure such a tree with -DFENDRELUPLOAD_BUILD_TESTS=OFF.)
#
# The .deb is for Debian 12 and links Debian's shared libraries: its Depends
# are worked out by dpkg-shlibdeps from what the executable links. The .rpm is
# meant to carry the static executable (FENDRELUPLOAD_STATIC=ON) for RHEL and
# its kin, and then requires no library at all.
#
# The executable's own install rule is in src/CMakeLists.txt.
include(GNUInstallDirs)

# Who the packages name as their maintainer and where they point users to.
# A distributor sets both, e.g.
#   -DFENDRELUPLOAD_PACKAGE_MAINTAINER='Example Support <support@example.com>'
#   -DFENDRELUPLOAD_PACKAGE_HOMEPAGE=https://example.com/fendrelupload
set(_fendrel_placeholder_maintainer "fendrelupload maintainers <maintainers@fendrelupload.example.org>")
set(_fendrel_placeholder_homepage "https://fendrelupload.example.org/")
set(FENDRELUPLOAD_PACKAGE_MAINTAINER "${_fendrel_placeholder_maintainer}" CACHE STRING
    "Maintainer of the .deb and Packager of the .rpm: 'Name <email>'")
set(FENDRELUPLOAD_PACKAGE_HOMEPAGE "${_fendrel_placeholder_homepage}" CACHE STRING
    "Homepage of the .deb and URL of the .rpm")
set(FENDRELUPLOAD_PACKAGE_RELEASE 1 CACHE STRING
    "Package revision of this version: the Debian revision and the RPM release")
if(FENDRELUPLOAD_DISTRIBUTION)
  message(STATUS "Package maintainer: ${FENDRELUPLOAD_PACKAGE_MAINTAINER}, homepage: ${FENDRELUPLOAD_PACKAGE_HOMEPAGE}")
  if(FENDRELUPLOAD_PACKAGE_MAINTAINER STREQUAL _fendrel_placeholder_maintainer OR
     FENDRELUPLOAD_PACKAGE_HOMEPAGE STREQUAL _fendrel_placeholder_homepage)
    message(WARNING "The packages name a placeholder maintainer or homepage: set "
      "FENDRELUPLOAD_PACKAGE_MAINTAINER and FENDRELUPLOAD_PACKAGE_HOMEPAGE to your own.")
  endif()
endif()
if(NOT FENDRELUPLOAD_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "FENDRELUPLOAD_PACKAGE_MAINTAINER must read 'Name <email>', not '${FENDRELUPLOAD_PACKAGE_MAINTAINER}'")
endif()

# The project carries no licence of its own: nothing is granted beyond what
# the law allows. The copyright file and the RPM's License say so.
set(_fendrel_license_name "proprietary")
set(_fendrel_copyright_holder "the fendrelupload authors")

# Documents written when the build is configured, compressed reproducibly
# (gzip -n: no name or time in the header), as Debian and RPM systems keep
# manual pages and changelogs.
set(_fendrel_doc_dir "${PROJECT_BINARY_DIR}/packaging")
function(_fendrel_gzip source target)
  execute_process(COMMAND gzip -9nc INPUT_FILE "${source}" OUTPUT_FILE "${target}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${source}: ${status}")
  endif()
endfunction()

# The manual page carries the project version.
configure_file(${PROJECT_SOURCE_DIR}/man/fendrelupload.1.in ${PROJECT_BINARY_DIR}/man/fendrelupload.1 @ONLY)
_fendrel_gzip(${PROJECT_BINARY_DIR}/man/fendrelupload.1 ${PROJECT_BINARY_DIR}/man/fendrelupload.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/man/fendrelupload.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian copyright file (machine-readable format), changelog and lintian
# overrides, only in the .deb (component "debian", not part of a plain install). The changelog's
# date is SOURCE_DATE_EPOCH's when that is set, else the time of configuring.
string(TIMESTAMP _fendrel_copyright_year "%Y" UTC)
string(TIMESTAMP _fendrel_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${_fendrel_doc_dir}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: fendrelupload
Upstream-Contact: ${FENDRELUPLOAD_PACKAGE_MAINTAINER}
Source: ${FENDRELUPLOAD_PACKAGE_HOMEPAGE}

Files: *
Copyright: ${_fendrel_copyright_year} ${_fendrel_copyright_holder}
License: ${_fendrel_license_name}
Comment: The executable also holds code from the header-only library
 nlohmann/json (Copyright 2013-2022 Niels Lohmann, MIT licence, see
 /usr/share/doc/nlohmann-json3-dev/copyright on a Debian system where it is
 installed). The shared libraries it links are those of the packages in
 Depends, each with its own copyright file.

License: ${_fendrel_license_name}
 All rights reserved. No licence to copy, modify or redistribute this
 software is granted beyond what applicable law allows.
")
file(WRITE "${_fendrel_doc_dir}/changelog.Debian"
"fendrelupload (${PROJECT_VERSION}-${FENDRELUPLOAD_PACKAGE_RELEASE}) stable; urgency=medium

  * fendrelupload ${PROJECT_VERSION}, built for Debian 12.

 -- ${FENDRELUPLOAD_PACKAGE_MAINTAINER}  ${_fendrel_changelog_date}
")
_fendrel_gzip("${_fendrel_doc_dir}/changelog.Debian" "${_fendrel_doc_dir}/changelog.Debian.gz")
install(FILES "${_fendrel_doc_dir}/copyright" "${_fendrel_doc_dir}/changelog.Debian.gz"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/fendrelupload
        COMPONENT debian EXCLUDE_FROM_ALL)
# The package is not uploaded to Debian, so its first changelog entry has no
# "intent to package" bug to close.
file(WRITE "${_fendrel_doc_dir}/fendrelupload"
"fendrelupload: initial-upload-closes-no-bugs
")
if(FENDRELUPLOAD_STATIC)
  # A static build's package carries the executable the release archives
  # ship, which links its libraries in on purpose.
  file(APPEND "${_fendrel_doc_dir}/fendrelupload"
"fendrelupload: statically-linked-binary [usr/bin/fendrelupload]
fendrelupload: embedded-library * [usr/bin/fendrelupload]
")
endif()
install(FILES "${_fendrel_doc_dir}/fendrelupload" DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME fendrelupload)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "fendrelupload")
set(CPACK_PACKAGE_CONTACT "${FENDRELUPLOAD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${FENDRELUPLOAD_PACKAGE_HOMEPAGE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "upload one file to support and get an upload identifier")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "fendrelupload uploads one file to the Azure Blob Storage container built\n"
    "into it, as staged blocks committed by one block list, with a one-line\n"
    "progress display, and prints a ten-character upload identifier to pass on\n"
    "to the support desk that asked for the file.\n"
    "\n"
    "The container URL with its shared access signature, which allows only\n"
    "creating and writing blobs, is set when the program is built; there is\n"
    "nothing to configure and nothing is stored.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

# Debian
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${FENDRELUPLOAD_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# One package of the program and its Debian documents.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)

# RPM
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE ${FENDRELUPLOAD_PACKAGE_RELEASE})
set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_PACKAGE_URL "${FENDRELUPLOAD_PACKAGE_HOMEPAGE}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# The directories every system has already belong to its filesystem package.
list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
if(FENDRELUPLOAD_STATIC)
  # Nothing to require: the static executable needs no library from the host.
  set(CPACK_RPM_PACKAGE_AUTOREQPROV "no")
endif()
# CPack has stripped the executable with the build's own strip (the right one
# when cross-compiling) and the manual page is compressed already: rpmbuild's
# post-processing with the host's tools would only redo that. No build-id
# links: the package holds one executable, and a debug package to match them
# is not made. The build time and host are SOURCE_DATE_EPOCH's and a fixed
# name when that is set.
string(CONCAT CPACK_RPM_SPEC_MORE_DEFINE
  "%define __os_install_post %{nil}\n"
  "%define _build_id_links none\n"
  "%define packager ${FENDRELUPLOAD_PACKAGE_MAINTAINER}\n"
  "%define use_source_date_epoch_as_buildtime 1\n"
  "%define clamp_mtime_to_source_date_epoch 1\n"
  "%define _buildhost reproducible")

# A cross build packages for its target, not for the machine it runs on.
if(CMAKE_CROSSCOMPILING)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  endif()
endif()

set(CPACK_GENERATOR DEB)
include(CPack)

foreach(_fendrel_format deb rpm)
  string(TOUPPER ${_fendrel_format} _fendrel_generator)
  set(_fendrel_note "")
  if(NOT FENDRELUPLOAD_DISTRIBUTION)
    set(_fendrel_note COMMAND ${CMAKE_COMMAND} -E echo
        "Note: a development build (FENDRELUPLOAD_DISTRIBUTION=OFF): the package carries the placeholder upload URL.")
  endif()
  add_custom_target(package-${_fendrel_format}
    ${_fendrel_note}
    COMMAND ${CMAKE_CPACK_COMMAND} -G ${_fendrel_generator} --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    COMMENT "Packaging the ${_fendrel_generator} package"
    USES_TERMINAL
    VERBATIM)
  add_dependencies(package-${_fendrel_format} fendrelupload)
endforeach()
