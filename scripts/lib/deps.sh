# shellcheck shell=bash
# The OpenSSL and libcurl every build of fendrelupload links (sourced, not
# run): built once per architecture from Debian's source packages, with this
# project's patches (scripts/patches/), as static archives kept in a cache
# folder keyed by everything they were built from. The development build,
# the sanitizer builds and the release executables all link these, so that
# the libraries the tests run on are the ones users get.
#
#   fendrel_deps_build ARCH   builds (or finds) both for ARCH (x86_64 or
#                             aarch64); sets fendrel_openssl_prefix and
#                             fendrel_curl_prefix, their versions
#                             (fendrel_openssl_version, fendrel_curl_version)
#                             and fendrel_deps_cmake, the CMake options that
#                             name the two prefixes
#
# The cache folder is FENDREL_RELEASE_CACHE (default
# ~/.cache/fendrelupload/release). The source index of deb.debian.org is
# refreshed when it is more than six hours old, or always when
# FENDREL_DEPS_REFRESH=1 (release.sh); without network an earlier index is
# used. The logs of the builds go to FENDREL_DEPS_LOG_DIR (default: the
# cache's logs/).
#
# Needs the packages of fendrel_deps_packages ARCH (installed by the caller).

fendrel_deps_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

fendrel_deps_die() {
  echo "deps: $*" >&2
  [[ -z $fendrel_deps_work || -n ${fendrel_deps_keep_work:-} ]] || rm -rf -- "$fendrel_deps_work"
  exit 1
}
# A failed build step: the last lines of its log, then the one-line reason.
fendrel_deps_die_with_log() {  # LOG MESSAGE
  echo "---- last lines of $1" >&2
  tail -n 40 "$1" >&2
  fendrel_deps_die "$2 (full log: $1)"
}

# Debian's name of each architecture.
fendrel_debian_arch() { case $1 in x86_64) echo amd64 ;; aarch64) echo arm64 ;; esac; }

# The -dev packages whose archives an executable for ARCH links besides
# OpenSSL and libcurl (nghttp2 and zlib are also libcurl's).
fendrel_dev_packages() {  # ARCH
  local a; a=$(fendrel_debian_arch "$1")
  echo "libnghttp2-dev:$a zlib1g-dev:$a libre2-dev:$a libutf8proc-dev:$a libexpat1-dev:$a libfmt-dev:$a"
}

# The C library and C++ runtime archives: for aarch64 Debian's own arm64
# glibc (multiarch, the same version as the amd64 one) and the cross
# compiler's C++ runtime.
fendrel_runtime_packages() {  # ARCH
  case $1 in
    x86_64) echo "libc6-dev:amd64 libstdc++-12-dev:amd64 libgcc-12-dev:amd64" ;;
    aarch64) echo "libc6-dev:arm64 libstdc++-12-dev-arm64-cross libgcc-12-dev-arm64-cross" ;;
  esac
}

# What building OpenSSL and libcurl for ARCH needs: the C compiler, make,
# perl (OpenSSL's Configure), dpkg-source, patch, pkg-config (libcurl's
# configure finds nghttp2 through it), the archive keyring of the source
# index, and nghttp2's and zlib's headers and archives for ARCH.
fendrel_deps_packages() {  # ARCH
  local a; a=$(fendrel_debian_arch "$1")
  local packages="build-essential dpkg-dev perl patch pkg-config debian-archive-keyring libnghttp2-dev:$a zlib1g-dev:$a"
  # shellcheck disable=SC2046
  packages+=" $(fendrel_runtime_packages "$1")"
  [[ $1 == aarch64 ]] && packages+=" gcc-aarch64-linux-gnu binutils-aarch64-linux-gnu"
  echo "$packages"
}

# The aarch64 C and C++ compilers are wrappers of Debian's cross compilers
# that compile and link against libc6-dev:arm64 (scripts/lib/multiarch-gcc/);
# OpenSSL's build, which calls them by their prefixed names, finds them first
# on its PATH.
fendrel_multiarch_gcc_dir="$fendrel_deps_root/scripts/lib/multiarch-gcc"
fendrel_compiler_for() {  # ARCH TOOL
  case $1:$2 in
    x86_64:*) echo "$2" ;;
    aarch64:gcc|aarch64:g++) echo "$fendrel_multiarch_gcc_dir/aarch64-linux-gnu-$2" ;;
    aarch64:*) echo "aarch64-linux-gnu-$2" ;;
  esac
}

# What OpenSSL is built with: a TLS 1.2 and 1.3 client's needs (X.509
# verification, ECDHE with X25519 and the NIST curves, RSA and ECDSA
# signatures, AES-GCM, ChaCha20-Poly1305, the SHA family, the TLS and HKDF key
# derivations), built into the library with its assembler code; every other
# algorithm, protocol and loadable part left out. Less code in the executable
# means fewer of its pages resident while it runs. Changing this list changes
# the cache key, so the next build rebuilds OpenSSL (and libcurl on it).
fendrel_openssl_configure_flags=(
  no-shared no-module no-engine no-legacy no-tests no-filenames
  no-ssl3 no-tls1 no-tls1_1 no-dtls no-srtp no-srp no-nextprotoneg no-comp
  no-aria no-bf no-blake2 no-camellia no-cast no-cmac no-des no-dh no-dsa no-ec2m no-gost
  no-idea no-md4 no-mdc2 no-ocb no-rc2 no-rc4 no-rc5 no-rmd160 no-scrypt no-seed
  no-siphash no-siv no-sm2 no-sm3 no-sm4 no-whirlpool
  no-cms no-ct no-ocsp no-ts no-async
)
# Each function and object in its own section, for the linker to drop and to
# order (cmake/static.cmake); -ffile-prefix-map keeps the build path out.
fendrel_deps_cflags() {  # BUILD_DIR NAME
  echo "-ffunction-sections -fdata-sections -ffile-prefix-map=$1=$2"
}
# OpenSSL copies its compiler flags and its build time into libcrypto (the
# text of OpenSSL_version, which the executable holds): so no build folder in
# its flags (it compiles by paths relative to its source, which need no
# mapping), and the build time is that of the Debian source's changelog
# entry, the same on every machine.
fendrel_openssl_cflags="-ffunction-sections -fdata-sections"
fendrel_source_date() {  # SOURCE_DIR
  dpkg-parsechangelog -l "$1/debian/changelog" -S Timestamp
}

# What libcurl is built with: HTTP and HTTPS over that OpenSSL, HTTP/2
# through nghttp2, gzip through zlib; nothing else (no NTLM, which needs DES:
# the program asks for no authentication scheme, so libcurl's default, Basic,
# is all a proxy can get). Changing this list changes the cache key, so the
# next build rebuilds libcurl.
fendrel_curl_configure_flags=(
  --disable-shared --enable-static --with-nghttp2 --with-zlib
  --disable-ntlm --disable-ntlm-wb --disable-tls-srp
  --enable-threaded-resolver
  --without-libpsl --without-brotli --without-zstd --without-libidn2 --without-librtmp
  --without-libssh2 --without-gssapi --without-ca-bundle --without-ca-path --without-ca-fallback
  --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp
  --disable-pop3 --disable-imap --disable-smtp --disable-gopher --disable-mqtt --disable-smb
  --disable-ftp --disable-file --disable-manual --disable-docs
)

# The project's patches of a source package, in name order: every
# scripts/patches/PKG-*.patch (each file says what it changes and why). A
# patch named for no package built here stops the build rather than being
# left out. The patches are part of the cache keys.
fendrel_deps_patches() {  # PKG
  local patch_file
  for patch_file in "$fendrel_deps_root"/scripts/patches/*.patch; do
    [[ -e $patch_file ]] || continue
    case ${patch_file##*/} in
      curl-*|openssl-*) ;;
      *) fendrel_deps_die "${patch_file#"$fendrel_deps_root"/}: a patch is named curl-*.patch or openssl-*.patch" ;;
    esac
    [[ ${patch_file##*/} == "$1"-* ]] && echo "$patch_file"
  done | LC_ALL=C sort
}

# apt with a private source list (deb-src entries of bookworm) and private
# package lists: the system's apt configuration is never changed. The lists
# stay in the cache, so a build without network still finds the versions.
fendrel_deps_work=""
fendrel_apt_src() {
  apt-get -q "${fendrel_apt_src_options[@]}" "$@"
}
fendrel_apt_src_options=()

# The newest version of source package PKG in the index.
fendrel_source_version() {  # PKG
  fendrel_apt_src source --print-uris "$1" 2>/dev/null | sed -n "s/^'[^']*' $1_\([^ ]*\)\.dsc .*/\1/p" | head -n 1
}

# Every version of source package PKG in the index, newest first.
fendrel_source_versions() {  # PKG
  apt-cache "${fendrel_apt_src_options[@]}" showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u -r -V
}

# Sets up the private apt and, when due, refreshes the source index.
fendrel_deps_index_ready=0
fendrel_prepare_source_index() {
  # Removed again at the end of fendrel_deps_build (no trap: the caller's
  # own stays in place).
  [[ -n $fendrel_deps_work ]] || fendrel_deps_work=$(mktemp -d "${TMPDIR:-/tmp}/fendrel-deps-XXXXXX")
  local lists="$fendrel_deps_cache/apt-lists"
  fendrel_apt_src_options=(
    -o Dir::Etc::SourceList="$fendrel_deps_work/apt/sources.list" -o Dir::Etc::SourceParts="$fendrel_deps_work/apt/parts"
    -o Dir::State::Lists="$lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
    -o APT::Sandbox::User=root -o Debug::NoLocking=1
  )
  mkdir -p "$fendrel_deps_work/apt/parts" "$lists/partial"
  {
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main"
  } > "$fendrel_deps_work/apt/sources.list"
  [[ $fendrel_deps_index_ready == 1 ]] && return 0
  local stamp="$lists/.refreshed" log="$fendrel_deps_work/apt/update.log"
  if [[ ${FENDREL_DEPS_REFRESH:-} == 1 || ! -f $stamp ]] || [[ -n $(find "$stamp" -mmin +360) ]]; then
    if ! fendrel_apt_src update >"$log" 2>&1 || grep -q '^[EW]: Failed to fetch' "$log"; then
      if ! compgen -G "$lists/*Sources*" >/dev/null; then
        fendrel_deps_die "could not fetch the source index from deb.debian.org (deb-src bookworm): $(grep -m1 -E '^(E|W): ' "$log" || tail -n 1 "$log")"
      fi
      echo "deps: warning: could not refresh the source index from deb.debian.org; using the one from an earlier build" >&2
    else
      touch "$stamp"
    fi
  fi
  fendrel_curl_version=$(fendrel_source_version curl)
  [[ -n $fendrel_curl_version ]] || fendrel_deps_die "no curl source package in the deb-src index of bookworm"
  fendrel_openssl_newest=$(fendrel_source_version openssl)
  [[ -n $fendrel_openssl_newest ]] || fendrel_deps_die "no openssl source package in the deb-src index of bookworm"
  fendrel_deps_index_ready=1
}

# Downloads and unpacks Debian's source of PKG (with Debian's patches) into
# the cache's src/PKG-VERSION once; prints that folder.
fendrel_source_dir() {  # PKG VERSION
  local pkg=$1 version=$2
  local dir="$fendrel_deps_cache/src/$pkg-$version"
  if [[ ! -f $dir/.unpacked ]]; then
    local dl="$fendrel_deps_work/$pkg-download"
    rm -rf "$dl"
    mkdir -p "$dl"
    if ! (cd "$dl" && fendrel_apt_src source --download-only "$pkg=$version") >"$dl.log" 2>&1; then
      fendrel_deps_die "could not fetch the $pkg source package $version from deb.debian.org: $(grep -m1 -E '^(E|W|Err)' "$dl.log" || tail -n 1 "$dl.log")"
    fi
    rm -rf "$dir"
    mkdir -p "$fendrel_deps_cache/src"
    dpkg-source --no-check -x "$dl/${pkg}_"*.dsc "$dir" >"$dl.unpack.log" 2>&1 ||
      fendrel_deps_die_with_log "$dl.unpack.log" "could not unpack the $pkg source package"
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}

# The versions a build depends on besides its own source: the C library it
# is compiled against and the compiler. The recipe's flags go into each key.
fendrel_toolchain_versions() {  # ARCH
  local arch=$1
  # shellcheck disable=SC2046
  dpkg-query -W -f='${Package}:${Architecture}=${Version}\n' $(fendrel_runtime_packages "$arch") 2>/dev/null | sort
  # The compiler by name (and a wrapper by its contents), not by the folder
  # of the checkout it is in: the key, which names the cache folders in the
  # relink kit's link command, is the same on every machine.
  local compiler
  compiler=$(fendrel_compiler_for "$arch" gcc)
  echo "${compiler##*/} $("$compiler" -dumpfullversion)"
  [[ $arch == x86_64 ]] || sha256sum <"$compiler" | cut -c1-64
}

# The OpenSSL source to build: the newest of the index already unpacked in
# the cache or, failing that, the newest that can be fetched. A mirror can
# list a security update before it serves its files; then this goes on with
# the older source and says so (fendrel_deps_require_newest_openssl is the
# release's refusal).
fendrel_openssl_version=""
fendrel_choose_openssl_source() {
  [[ -n $fendrel_openssl_version ]] && return 0
  local version
  for version in $(fendrel_source_versions openssl); do
    if [[ -f $fendrel_deps_cache/src/openssl-$version/.unpacked ]] ||
       (fendrel_deps_keep_work=1 && fendrel_source_dir openssl "$version" >/dev/null 2>&1); then
      fendrel_openssl_version=$version
      break
    fi
  done
  [[ -n $fendrel_openssl_version ]] ||
    fendrel_deps_die "could not fetch any openssl source package of the deb-src index from deb.debian.org"
  [[ $fendrel_openssl_version == "$fendrel_openssl_newest" ]] ||
    echo "deps: warning: the openssl source $fendrel_openssl_newest could not be fetched; building the older $fendrel_openssl_version" >&2
}

# Applies the project's patches of PKG to the source copy in DIR.
fendrel_apply_patches() {  # PKG DIR LOG
  local patch_file
  for patch_file in $(fendrel_deps_patches "$1"); do
    echo "applying ${patch_file#"$fendrel_deps_root"/}" >>"$3"
    patch -d "$2" -p1 --forward --quiet <"$patch_file" >>"$3" 2>&1 ||
      fendrel_deps_die_with_log "$3" "the $1 source does not take ${patch_file#"$fendrel_deps_root"/}"
  done
}

# "SHA256  NAME" of each of the project's patches of PKG, by name: kept
# beside the built library, where cmake/deps.cmake compares it with the
# patches of the checkout it configures.
fendrel_patch_record() {  # PKG
  local patch_file
  for patch_file in $(fendrel_deps_patches "$1"); do
    printf '%s  %s\n' "$(sha256sum <"$patch_file" | cut -d' ' -f1)" "${patch_file##*/}"
  done | LC_ALL=C sort -k2
}

# The contents of the project's patches of PKG, for a cache key; nothing
# when there are none.
fendrel_patch_key() {  # PKG
  local patches=()
  mapfile -t patches < <(fendrel_deps_patches "$1")
  [[ ${#patches[@]} -eq 0 ]] || cat -- "${patches[@]}"
}

# Builds libssl.a and libcrypto.a for ARCH into the cache (once per key).
fendrel_openssl_prefix=""
fendrel_build_openssl() {  # ARCH
  local arch=$1 key patch_key
  patch_key=$(fendrel_patch_key openssl)
  key=$(printf '%s\n' "openssl=$fendrel_openssl_version" "$(fendrel_toolchain_versions "$arch")" \
    "--prefix=/usr --libdir=lib/ARCH --openssldir=/usr/lib/ssl ${fendrel_openssl_configure_flags[*]}" \
    "$fendrel_openssl_cflags" "built at the source's changelog time" ${patch_key:+"$patch_key"} |
    sha256sum | cut -c1-16)
  fendrel_openssl_prefix="$fendrel_deps_cache/deps/$arch/openssl-$fendrel_openssl_version-$key"
  if [[ -f $fendrel_openssl_prefix/.complete ]]; then
    echo "== OpenSSL $fendrel_openssl_version for $arch: cached in $fendrel_openssl_prefix"
    return 0
  fi
  local src; src=$(fendrel_source_dir openssl "$fendrel_openssl_version")
  local build="$fendrel_deps_work/openssl-build-$arch" log="$fendrel_deps_log_dir/openssl-$arch.log"
  echo "== building OpenSSL $fendrel_openssl_version for $arch (a few minutes; log: $log)"
  rm -rf "$build" "$fendrel_openssl_prefix"
  cp -a "$src" "$build"
  : >"$log"
  fendrel_apply_patches openssl "$build" "$log"
  local target=(linux-x86_64)
  [[ $arch == aarch64 ]] && target=(linux-aarch64 --cross-compile-prefix=aarch64-linux-gnu-)
  # Configured with Debian's own directories (those of its libssl3; with
  # neither engines nor modules, only /usr/lib/ssl/openssl.cnf is ever read),
  # so that no path of this machine ends up in the library; the headers and
  # archives are then copied into the cache.
  local path=$PATH
  [[ $arch == x86_64 ]] || path="$fendrel_multiarch_gcc_dir:$PATH"
  # shellcheck disable=SC2086
  if ! (
      cd "$build" &&
      SOURCE_DATE_EPOCH=$(fendrel_source_date "$src") &&
      export PATH="$path" SOURCE_DATE_EPOCH &&
      ./Configure "${target[@]}" --prefix=/usr --libdir="lib/$arch-linux-gnu" --openssldir=/usr/lib/ssl \
        "${fendrel_openssl_configure_flags[@]}" $fendrel_openssl_cflags &&
      make -j "$fendrel_deps_jobs" build_libs &&
      mkdir -p "$fendrel_openssl_prefix/lib" "$fendrel_openssl_prefix/include" &&
      cp libssl.a libcrypto.a "$fendrel_openssl_prefix/lib/" &&
      cp -r include/openssl "$fendrel_openssl_prefix/include/"
    ) >>"$log" 2>&1; then
    rm -rf "$fendrel_openssl_prefix"
    fendrel_deps_die_with_log "$log" "building OpenSSL for $arch failed"
  fi
  cp "$build/LICENSE.txt" "$fendrel_openssl_prefix/LICENSE.txt"
  cp "$build/debian/copyright" "$fendrel_openssl_prefix/debian-copyright"
  touch "$fendrel_openssl_prefix/.complete"
}

# The versions a libcurl build depends on: its source, the OpenSSL build and
# the -dev packages whose headers it is compiled against, the compiler, this
# recipe and the project's patches.
fendrel_curl_cache_key() {  # ARCH
  local arch=$1 versions a
  a=$(fendrel_debian_arch "$arch")
  versions=$(dpkg-query -W -f='${Package}:${Architecture}=${Version}\n' \
    "libnghttp2-dev:$a" "zlib1g-dev:$a" 2>/dev/null | sort)
  printf '%s\n' "curl=$fendrel_curl_version" "${fendrel_openssl_prefix##*/}" "$versions" "$(fendrel_toolchain_versions "$arch")" \
    "${fendrel_curl_configure_flags[*]}" "$(fendrel_deps_cflags BUILD curl)" "$(fendrel_patch_key curl)" |
    sha256sum | cut -c1-16
}

# Builds libcurl.a for ARCH into the cache (once per key).
fendrel_curl_prefix=""
fendrel_build_curl() {  # ARCH
  local arch=$1 key
  key=$(fendrel_curl_cache_key "$arch")
  fendrel_curl_prefix="$fendrel_deps_cache/deps/$arch/curl-$fendrel_curl_version-$key"
  if [[ -f $fendrel_curl_prefix/.complete && -f $fendrel_curl_prefix/patches.sha256 ]]; then
    echo "== libcurl $fendrel_curl_version for $arch: cached in $fendrel_curl_prefix"
    return 0
  fi
  local src; src=$(fendrel_source_dir curl "$fendrel_curl_version")
  local build="$fendrel_deps_work/curl-build-$arch" log="$fendrel_deps_log_dir/curl-$arch.log"
  echo "== building libcurl $fendrel_curl_version for $arch (a few minutes; log: $log)"
  rm -rf "$build" "$fendrel_curl_prefix"
  cp -a "$src" "$build"
  : >"$log"
  fendrel_apply_patches curl "$build" "$log"
  local host=() pc_libdir
  pc_libdir="/usr/lib/$arch-linux-gnu/pkgconfig:/usr/share/pkgconfig"
  [[ $arch == aarch64 ]] && host=(--host=aarch64-linux-gnu)
  if ! (
      cd "$build" &&
      env PKG_CONFIG_LIBDIR="$pc_libdir" PKG_CONFIG_PATH= \
        CC="$(fendrel_compiler_for "$arch" gcc)" AR="$(fendrel_compiler_for "$arch" ar)" \
        RANLIB="$(fendrel_compiler_for "$arch" ranlib)" \
        CFLAGS="-O2 $(fendrel_deps_cflags "$build" curl)" LIBS="-ldl -pthread" \
        ./configure "${host[@]}" --prefix="$fendrel_curl_prefix" --with-openssl="$fendrel_openssl_prefix" \
          "${fendrel_curl_configure_flags[@]}" &&
      make -C lib -j "$fendrel_deps_jobs" &&
      make -C lib install && make -C include install
    ) >>"$log" 2>&1; then
    rm -rf "$fendrel_curl_prefix"
    fendrel_deps_die_with_log "$log" "building libcurl for $arch failed"
  fi
  cp "$build/COPYING" "$fendrel_curl_prefix/COPYING"
  cp "$build/debian/copyright" "$fendrel_curl_prefix/debian-copyright"
  fendrel_patch_record curl >"$fendrel_curl_prefix/patches.sha256"
  touch "$fendrel_curl_prefix/.complete"
}

fendrel_deps_jobs=$(nproc)
# Both read when a build starts, so that a caller may set them after sourcing.
fendrel_deps_cache=""
fendrel_deps_log_dir=""

fendrel_deps_build() {  # ARCH
  [[ $1 == x86_64 || $1 == aarch64 ]] || fendrel_deps_die "unknown architecture $1 (x86_64 or aarch64)"
  fendrel_deps_cache=${FENDREL_RELEASE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/fendrelupload/release}
  fendrel_deps_log_dir=${FENDREL_DEPS_LOG_DIR:-$fendrel_deps_cache/logs}
  mkdir -p "$fendrel_deps_cache" "$fendrel_deps_log_dir"
  fendrel_prepare_source_index
  fendrel_choose_openssl_source
  fendrel_build_openssl "$1"
  fendrel_build_curl "$1"
  rm -rf -- "$fendrel_deps_work"
  fendrel_deps_work=""
  # shellcheck disable=SC2034  # a result: scripts/lib/setup.sh and scripts/deps.sh pass it to CMake
  fendrel_deps_cmake=(
    -DFENDRELUPLOAD_OPENSSL_PREFIX="$fendrel_openssl_prefix"
    -DFENDRELUPLOAD_DEPS_PREFIX="$fendrel_curl_prefix"
  )
}

# A release ships no OpenSSL older than the newest the index lists, nor
# older than the libssl3 Debian has installed on this machine: then it stops.
# Test builds, never shipped, go on when FENDREL_RELEASE_ALLOW_OLDER_OPENSSL=1
# and say so.
fendrel_deps_require_newest_openssl() {
  local debian reason=""
  debian=$(dpkg-query -W -f='${Version}' "libssl3:$(dpkg --print-architecture)" 2>/dev/null || true)
  if [[ $fendrel_openssl_version != "$fendrel_openssl_newest" ]]; then
    reason="the openssl source $fendrel_openssl_version is older than the $fendrel_openssl_newest the index lists"
  elif [[ -n $debian ]] && dpkg --compare-versions "$fendrel_openssl_version" lt "$debian"; then
    reason="the openssl source $fendrel_openssl_version is older than Debian's libssl3 $debian on this machine"
  fi
  [[ -z $reason ]] && return 0
  if [[ ${FENDREL_RELEASE_ALLOW_OLDER_OPENSSL:-} != 1 ]]; then
    fendrel_deps_die "$reason: no release with it (FENDREL_RELEASE_ALLOW_OLDER_OPENSSL=1 builds it for testing)"
  fi
  echo "deps: warning: $reason; building it for testing only (FENDREL_RELEASE_ALLOW_OLDER_OPENSSL=1)" >&2
}
