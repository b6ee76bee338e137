# The fully static executable of the release archives (scripts/release.sh):
#
#   cmake -S . -B BUILD -DFENDRELUPLOAD_STATIC=ON -DFENDRELUPLOAD_DEPS_PREFIX=DIR
#         [-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake]
#
# links fendrelupload with no program interpreter and no shared library at
# all: glibc, the C++ runtime, OpenSSL, nghttp2, zlib, RE2, utf8proc and expat
# from the Debian archives (.a), {fmt} header-only, and libcurl from DIR, where
# release.sh installs the libcurl it builds from Debian's curl source (Debian's
# own libcurl.a needs Kerberos and p11-kit, which Debian ships no archives of).
#
# Included before the libraries are looked up: it makes every later lookup
# find archives, and defines the imported targets whose Debian CMake packages
# name shared libraries ({fmt}, expat, libcurl) itself, which those packages
# then accept as already defined.
option(FENDRELUPLOAD_STATIC "Link fendrelupload fully static (release archives; see cmake/static.cmake)" OFF)
set(FENDRELUPLOAD_DEPS_PREFIX "" CACHE PATH
    "With FENDRELUPLOAD_STATIC: the prefix holding the static libcurl (include/, lib/libcurl.a)")
set(FENDRELUPLOAD_OPENSSL_PREFIX "" CACHE PATH
    "With FENDRELUPLOAD_STATIC: the prefix of a static OpenSSL (include/, lib/libssl.a, lib/libcrypto.a); empty: the system's")

if(NOT FENDRELUPLOAD_STATIC)
  return()
endif()
if(NOT FENDRELUPLOAD_DEPS_PREFIX OR NOT EXISTS "${FENDRELUPLOAD_DEPS_PREFIX}/lib/libcurl.a")
  message(FATAL_ERROR "FENDRELUPLOAD_STATIC needs FENDRELUPLOAD_DEPS_PREFIX naming a prefix with lib/libcurl.a "
                      "(scripts/release.sh builds one)")
endif()
if(FENDRELUPLOAD_SANITIZE)
  message(FATAL_ERROR "FENDRELUPLOAD_STATIC and FENDRELUPLOAD_SANITIZE do not go together")
endif()

set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
if(FENDRELUPLOAD_OPENSSL_PREFIX)
  if(NOT EXISTS "${FENDRELUPLOAD_OPENSSL_PREFIX}/lib/libcrypto.a")
    message(FATAL_ERROR "FENDRELUPLOAD_OPENSSL_PREFIX has no lib/libcrypto.a: ${FENDRELUPLOAD_OPENSSL_PREFIX}")
  endif()
  # Named outright, so that neither pkg-config nor the system's paths can
  # bring in Debian's libssl instead.
  set(OPENSSL_INCLUDE_DIR "${FENDRELUPLOAD_OPENSSL_PREFIX}/include" CACHE PATH "" FORCE)
  set(OPENSSL_SSL_LIBRARY "${FENDRELUPLOAD_OPENSSL_PREFIX}/lib/libssl.a" CACHE FILEPATH "" FORCE)
  set(OPENSSL_CRYPTO_LIBRARY "${FENDRELUPLOAD_OPENSSL_PREFIX}/lib/libcrypto.a" CACHE FILEPATH "" FORCE)
endif()
set(ZLIB_USE_STATIC_LIBS TRUE)
# pkg-config's answers (RE2, utf8proc) with the libraries of a static link.
set(PKG_CONFIG_ARGN --static)

find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_library(FENDREL_NGHTTP2_ARCHIVE NAMES libnghttp2.a REQUIRED)
find_library(FENDREL_EXPAT_STATIC_ARCHIVE NAMES libexpat.a REQUIRED)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${FENDRELUPLOAD_DEPS_PREFIX}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${FENDRELUPLOAD_DEPS_PREFIX}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${FENDREL_NGHTTP2_ARCHIVE};OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB")
# FindCURL then takes these and keeps the target above (not the CMake
# package of the system's libcurl).
set(CURL_NO_CURL_CMAKE ON)
set(CURL_INCLUDE_DIR "${FENDRELUPLOAD_DEPS_PREFIX}/include" CACHE PATH "" FORCE)
set(CURL_LIBRARY "${FENDRELUPLOAD_DEPS_PREFIX}/lib/libcurl.a" CACHE FILEPATH "" FORCE)

add_library(expat::expat STATIC IMPORTED)
set_target_properties(expat::expat PROPERTIES IMPORTED_LOCATION "${FENDREL_EXPAT_STATIC_ARCHIVE}")

# Debian ships {fmt} only as a shared library; its header-only form compiles
# it into the program.
find_path(FENDREL_FMT_INCLUDE_DIR fmt/format.h REQUIRED)
foreach(_fendrel_fmt_target fmt::fmt fmt::fmt-header-only)
  add_library(${_fendrel_fmt_target} INTERFACE IMPORTED)
  set_target_properties(${_fendrel_fmt_target} PROPERTIES
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1
    INTERFACE_INCLUDE_DIRECTORIES "${FENDREL_FMT_INCLUDE_DIR}")
endforeach()

# Every executable of this build is static: no PT_INTERP, no DT_NEEDED. Code
# and data the program never reaches are left out.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-static LINKER:--gc-sections)
# The kernel maps an executable's pages in 64 KiB windows around each page
# fault, so code that runs is resident together with its neighbours. lld puts
# the functions an upload runs (cmake/static-symbol-order.txt, made by
# bench/symbol-order.sh) first and next to each other, which keeps the
# executable's resident part small; a name the build lacks is skipped.
set(FENDRELUPLOAD_SYMBOL_ORDER "${CMAKE_CURRENT_LIST_DIR}/static-symbol-order.txt" CACHE FILEPATH
    "With FENDRELUPLOAD_STATIC: the symbols lld lays out first, in order (empty: none)")
find_program(FENDREL_LLD NAMES ld.lld REQUIRED)
if(CMAKE_CROSSCOMPILING)
  # A cross GCC 12 looks for lld only under its target's prefixed name; a
  # folder holding ld.lld, passed with -B, lets it find Debian's.
  set(_fendrel_lld_dir "${CMAKE_BINARY_DIR}/lld")
  file(MAKE_DIRECTORY "${_fendrel_lld_dir}")
  file(CREATE_LINK "${FENDREL_LLD}" "${_fendrel_lld_dir}/ld.lld" SYMBOLIC)
  add_link_options("-B${_fendrel_lld_dir}")
endif()
add_link_options(-fuse-ld=lld)
if(FENDRELUPLOAD_SYMBOL_ORDER)
  add_link_options(LINKER:--symbol-ordering-file=${FENDRELUPLOAD_SYMBOL_ORDER} LINKER:--no-warn-symbol-ordering)
endif()
# The program pins its name service lookups to what static glibc has built
# in (src/main.cpp).
add_compile_definitions(FENDRELUPLOAD_STATIC_GLIBC=1)
