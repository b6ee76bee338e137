# The relocatable bundle: `cmake --build BUILD --target bundle` writes
# BUILD/fendrelupload-VERSION-linux-x86_64.tar.gz, one folder holding the
# executable and, in lib/, every shared library it needs that is not part of
# glibc, found through an $ORIGIN-relative RPATH. Unpacked anywhere, it runs
# on any x86_64 Linux whose glibc is at least the build machine's.
#
# libcurl stays shared (Debian's static libcurl needs archives Debian does not
# ship), and with it the libraries it loads itself (OpenSSL, nghttp2, ...):
# linking those into the executable as well would only add a second copy. What
# only this program uses and Debian ships as archives (RE2, utf8proc, expat)
# is linked in, as are {fmt} and the C++ runtime, so that the bundle carries
# no libstdc++.

# A static build (cmake/static.cmake) is already self-contained.
if(FENDRELUPLOAD_STATIC)
  return()
endif()

set(FENDREL_BUNDLE_NAME "fendrelupload-${PROJECT_VERSION}-linux-x86_64")
set(FENDREL_BUNDLE_ARCHIVE "${PROJECT_BINARY_DIR}/${FENDREL_BUNDLE_NAME}.tar.gz")

find_library(FENDREL_RE2_ARCHIVE NAMES libre2.a REQUIRED)
find_library(FENDREL_UTF8PROC_ARCHIVE NAMES libutf8proc.a REQUIRED)
find_library(FENDREL_EXPAT_ARCHIVE NAMES libexpat.a REQUIRED)

# The same program as the fendrelupload target, linked for the bundle.
get_target_property(_fendrel_main_sources fendrelupload SOURCES)
get_target_property(_fendrel_main_dir fendrelupload SOURCE_DIR)
get_target_property(_fendrel_main_libs fendrelupload LINK_LIBRARIES)
list(TRANSFORM _fendrel_main_sources PREPEND "${_fendrel_main_dir}/")
add_executable(fendrelupload_bundled EXCLUDE_FROM_ALL ${_fendrel_main_sources} ${CMAKE_CURRENT_LIST_DIR}/bundle_fmt.cpp)
# The archives follow the program's own libraries that use them, so the
# linker takes their code; the shared copies that come later are then
# unused and --as-needed leaves them out.
target_link_libraries(fendrelupload_bundled PRIVATE
  ${_fendrel_main_libs} ${FENDREL_RE2_ARCHIVE} ${FENDREL_UTF8PROC_ARCHIVE} ${FENDREL_EXPAT_ARCHIVE})
target_link_options(fendrelupload_bundled PRIVATE
  -static-libstdc++ -static-libgcc LINKER:--as-needed
  # DT_RPATH rather than DT_RUNPATH: it also applies to the libraries'
  # own dependencies, so libcurl finds its libraries in lib/ as well.
  LINKER:--disable-new-dtags)
set_target_properties(fendrelupload_bundled PROPERTIES
  OUTPUT_NAME fendrelupload
  RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bundle-bin"
  SKIP_BUILD_RPATH OFF
  BUILD_RPATH "\$ORIGIN/lib")

add_custom_command(
  OUTPUT "${FENDREL_BUNDLE_ARCHIVE}"
  COMMAND "${PROJECT_SOURCE_DIR}/scripts/bundle.sh" "$<TARGET_FILE:fendrelupload_bundled>" "${FENDREL_BUNDLE_ARCHIVE}"
  DEPENDS fendrelupload_bundled "${PROJECT_SOURCE_DIR}/scripts/bundle.sh"
  COMMENT "Bundling ${FENDREL_BUNDLE_NAME}.tar.gz"
  VERBATIM)
add_custom_target(bundle DEPENDS "${FENDREL_BUNDLE_ARCHIVE}")
# Where the archive is and the folder it unpacks to, for the bundle's test.
set_target_properties(bundle PROPERTIES FENDREL_ARCHIVE "${FENDREL_BUNDLE_ARCHIVE}" FENDREL_NAME "${FENDREL_BUNDLE_NAME}")
