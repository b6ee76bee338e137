# Cross-compiling for 64-bit ARM Linux on a Debian x86_64 machine, with
# Debian's cross compiler (g++-aarch64-linux-gnu) and the arm64 multiarch
# -dev packages, the C library's included (dpkg --add-architecture arm64;
# libc6-dev:arm64, libre2-dev:arm64 ...), whose files live under
# /usr/lib/aarch64-linux-gnu and /usr/include/aarch64-linux-gnu.
#
#   cmake -S . -B BUILD -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
#
# Built programs run on this machine under qemu-aarch64-static (package
# qemu-user-static), which is also what ctest uses to run them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Debian's cross compilers through wrappers that compile and link against
# Debian's own arm64 C library, libc6-dev:arm64 (the same glibc version as
# the amd64 build's), not the cross toolchain's older copy.
get_filename_component(_fendrel_multiarch_gcc "${CMAKE_CURRENT_LIST_DIR}/../scripts/lib/multiarch-gcc" ABSOLUTE)
set(CMAKE_C_COMPILER ${_fendrel_multiarch_gcc}/aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER ${_fendrel_multiarch_gcc}/aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

# Libraries and headers: only the arm64 multiarch directories (and the
# architecture-independent /usr/include); tools: the build machine's.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/include/x86_64-linux-gnu)

# pkg-config (RE2, utf8proc) reads the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
