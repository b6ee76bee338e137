# OpenSSL and libcurl: every build links the static archives that
# scripts/deps.sh builds from Debian's source packages with the project's
# patches (scripts/lib/deps.sh), the release's, and never the system's, so
# that what the tests run on is what users get. scripts/test.sh and
# scripts/release.sh pass the two prefixes; by hand:
#
#   mapfile -t deps < <(scripts/deps.sh --cmake-args) && cmake -S . -B build "${deps[@]}"
#
# nghttp2 and zlib, which libcurl uses, are Debian's: archives in a static
# build (cmake/static.cmake), shared libraries in a sanitizer build.
#
# Included after cmake/static.cmake and before the libraries are looked up:
# it defines CURL::libcurl, which FindCURL then accepts as already defined,
# and names OpenSSL's files outright for FindOpenSSL.
set(FENDRELUPLOAD_OPENSSL_PREFIX "" CACHE PATH
    "The prefix of the static OpenSSL (include/, lib/libssl.a, lib/libcrypto.a) that scripts/deps.sh builds")
set(FENDRELUPLOAD_DEPS_PREFIX "" CACHE PATH
    "The prefix of the static libcurl (include/, lib/libcurl.a) that scripts/deps.sh builds")

foreach(_fendrel_archive FENDRELUPLOAD_OPENSSL_PREFIX/lib/libcrypto.a FENDRELUPLOAD_OPENSSL_PREFIX/lib/libssl.a
                         FENDRELUPLOAD_DEPS_PREFIX/lib/libcurl.a)
  string(REGEX MATCH "^[A-Z_]+" _fendrel_var "${_fendrel_archive}")
  string(REGEX REPLACE "^[A-Z_]+" "${${_fendrel_var}}" _fendrel_file "${_fendrel_archive}")
  if(NOT ${_fendrel_var} OR NOT EXISTS "${_fendrel_file}")
    message(FATAL_ERROR "${_fendrel_var} must name the prefix scripts/deps.sh built (no ${_fendrel_file}). "
      "Configure with the options `scripts/deps.sh --cmake-args` prints, or build through scripts/test.sh.")
  endif()
endforeach()

# The libcurl named must carry the checkout's patches as they are now: a
# build folder configured before a patch was added or changed would
# otherwise go on linking the libcurl built without it. A patch added,
# changed or removed configures the build again, which then stops here.
file(GLOB _fendrel_curl_patches CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/scripts/patches/curl-*.patch")
list(SORT _fendrel_curl_patches)
set(_fendrel_patch_record "")
foreach(_fendrel_patch IN LISTS _fendrel_curl_patches)
  file(SHA256 "${_fendrel_patch}" _fendrel_patch_hash)
  get_filename_component(_fendrel_patch_name "${_fendrel_patch}" NAME)
  string(APPEND _fendrel_patch_record "${_fendrel_patch_hash}  ${_fendrel_patch_name}\n")
endforeach()
set(_fendrel_built_record "")
if(EXISTS "${FENDRELUPLOAD_DEPS_PREFIX}/patches.sha256")
  file(READ "${FENDRELUPLOAD_DEPS_PREFIX}/patches.sha256" _fendrel_built_record)
endif()
if(NOT _fendrel_built_record STREQUAL _fendrel_patch_record)
  message(FATAL_ERROR "The libcurl in ${FENDRELUPLOAD_DEPS_PREFIX} was not built with the patches "
    "scripts/patches/ holds now. Build through scripts/test.sh, which builds it again, or configure "
    "with the options `scripts/deps.sh --cmake-args` prints.")
endif()

# Named outright, so that neither pkg-config nor the system's paths can
# bring in Debian's libssl instead.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${FENDRELUPLOAD_OPENSSL_PREFIX}")
set(OPENSSL_INCLUDE_DIR "${FENDRELUPLOAD_OPENSSL_PREFIX}/include" CACHE PATH "" FORCE)
set(OPENSSL_SSL_LIBRARY "${FENDRELUPLOAD_OPENSSL_PREFIX}/lib/libssl.a" CACHE FILEPATH "" FORCE)
set(OPENSSL_CRYPTO_LIBRARY "${FENDRELUPLOAD_OPENSSL_PREFIX}/lib/libcrypto.a" CACHE FILEPATH "" FORCE)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_library(FENDREL_NGHTTP2_LIBRARY NAMES nghttp2 REQUIRED)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${FENDRELUPLOAD_DEPS_PREFIX}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${FENDRELUPLOAD_DEPS_PREFIX}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${FENDREL_NGHTTP2_LIBRARY};OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB")
# FindCURL then takes these and keeps the target above (not the CMake
# package of the system's libcurl).
set(CURL_NO_CURL_CMAKE ON)
set(CURL_INCLUDE_DIR "${FENDRELUPLOAD_DEPS_PREFIX}/include" CACHE PATH "" FORCE)
set(CURL_LIBRARY "${FENDRELUPLOAD_DEPS_PREFIX}/lib/libcurl.a" CACHE FILEPATH "" FORCE)
