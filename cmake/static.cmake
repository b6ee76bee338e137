# The fully static build: the release archives' (scripts/release.sh) and,
# by default, the development build's, whose tests thereby run the program
# the archives ship (a sanitizer build is the exception: the sanitizers'
# runtimes need the dynamic loader).
#
#   cmake -S . -B BUILD -DFENDRELUPLOAD_OPENSSL_PREFIX=DIR -DFENDRELUPLOAD_DEPS_PREFIX=DIR
#         [-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake]
#
# links every executable with no program interpreter and no shared library
# at all: glibc, the C++ runtime, nghttp2, zlib, RE2, utf8proc and expat from
# the Debian archives (.a), {fmt} header-only, and OpenSSL and libcurl from
# the prefixes (cmake/deps.cmake).
#
# Included before the libraries are looked up: it makes every later lookup
# find archives, and defines the imported targets whose Debian CMake packages
# name shared libraries ({fmt}, expat) itself, which those packages then
# accept as already defined.
if(FENDRELUPLOAD_SANITIZE)
  set(_fendrel_static_default OFF)
else()
  set(_fendrel_static_default ON)
endif()
option(FENDRELUPLOAD_STATIC "Link every executable fully static, as the release (see cmake/static.cmake)"
       ${_fendrel_static_default})

if(NOT FENDRELUPLOAD_STATIC)
  return()
endif()
if(FENDRELUPLOAD_SANITIZE)
  message(FATAL_ERROR "FENDRELUPLOAD_STATIC and FENDRELUPLOAD_SANITIZE do not go together")
endif()

set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ZLIB_USE_STATIC_LIBS TRUE)
# pkg-config's answers (RE2, utf8proc) with the libraries of a static link.
set(PKG_CONFIG_ARGN --static)

find_library(FENDREL_EXPAT_STATIC_ARCHIVE NAMES libexpat.a REQUIRED)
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
