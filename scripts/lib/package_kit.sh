# shellcheck shell=bash
# The relink kit of one architecture (sourced by scripts/release.sh).
#
#   write_relink_kit ARCH STAGE OUT_DIR WORK_DIR BUILD_DIR VERSION SOURCE_DIR CACHE_DIR
#
# The static executable holds the GNU C Library, which is under the LGPL
# 2.1: whoever receives it may link the program again against a modified C
# library. The kit, fendrelupload-VERSION-relink-linux-ARCH.tar.gz beside
# the archives, has everything that takes besides the C library and the
# compiler: the program's object file and static archives (obj/), every
# other static library linked in (lib/), the symbol order of the link,
# link.sh running the release's exact link command on them, the original
# command (link-command.txt), the MANIFEST and the bill of materials, the
# licences and a README.
# BUILD_DIR is the architecture's build folder (its link command and the
# files it links), WORK_DIR the release's scratch folder, VERSION the
# program's; SOURCE_DIR (the checkout) and CACHE_DIR (the cache of
# scripts/lib/deps.sh) are the folders the kit's copy of the command names
# by role. Reproducible like the archives (times: SOURCE_DATE_EPOCH).

# The link command of the executable in BUILD_DIR, as ninja runs it there
# (without the ": &&" ninja wraps it in).
kit_link_command() {  # BUILD_DIR
  ninja -C "$1" -t commands fendrelupload | tail -n 1 | sed 's/^: && //; s/ && :$//'
}

write_relink_kit() {  # ARCH STAGE OUT_DIR WORK_DIR BUILD_DIR VERSION SOURCE_DIR CACHE_DIR
  local arch=$1 stage=$2 out=$3 work=$4 build=$5 version=$6 root=$7 cache=$8
  local name="fendrelupload-$version-relink-linux-$arch"
  local kit="$work/kit-$arch/$name"
  rm -rf "$work/kit-$arch"
  mkdir -p "$kit/obj" "$kit/lib"
  local command
  command=$(kit_link_command "$build")
  [[ -n $command ]] || die "no link command for fendrelupload in $build"
  # As it ran, with the folders of this machine named by role, so that the
  # kit is the same wherever the release is built. The longest folder goes
  # first, since one may lie inside or begin with another (a cache beside
  # the checkout, /src and /src-cache).
  local shown=$command folder
  while read -r _ folder; do
    case $folder in
      "$build") shown=${shown//"$build"/BUILD} ;;
      "$cache") shown=${shown//"$cache"/CACHE} ;;
      "$root") shown=${shown//"$root"/SOURCE} ;;
    esac
  done < <(printf '%s\n' "$build" "$cache" "$root" | awk '{ print length($0), $0 }' | sort -rn)
  printf '%s\n' "$shown" >"$kit/link-command.txt"

  # The command's words (CMake quotes paths that need it), each input
  # copied into the kit and named relative to it.
  local words=() word args=() seen=" "
  eval "words=($command)"
  # The first word is the compiler, which link.sh names itself.
  # shellcheck disable=SC2016  # the quoted words are link.sh's own, expanded when it runs
  for word in "${words[@]:1}"; do
    case $word in
      -ffile-prefix-map=*|-Wl,-Map=*) ;;  # compiling only; the map is link.sh's own
      -Wl,--symbol-ordering-file=*)
        install -m 0644 "${word#*=}" "$kit/symbol-order.txt"
        args+=('-Wl,--symbol-ordering-file="$kit/symbol-order.txt"') ;;
      -B*/lld) args+=('-B"$lld_dir"') ;;
      -o) args+=(-o) ;;
      fendrelupload) args+=('"$output"') ;;
      *.o|*.a)
        local file=$word folder=lib
        [[ $file == /* ]] || file="$build/$file"
        [[ $word == *.o ]] && folder=obj
        local base=${file##*/}
        if [[ $seen != *" $base "* ]]; then
          [[ ! -e $kit/$folder/$base ]] || die "two inputs of the $arch link are named $base"
          install -m 0644 "$file" "$kit/$folder/$base"
          seen+="$base "
        fi
        args+=("\"\$kit/$folder/$base\"") ;;
      *)
        if [[ $word =~ ^[][A-Za-z0-9_./=,+:@%-]+$ ]]; then
          args+=("$word")
        else
          args+=("$(printf '%q' "$word")")
        fi ;;
    esac
  done
  local cxx
  # shellcheck disable=SC2016  # link.sh's own words, expanded when it runs
  case $arch in
    x86_64) cxx='${CXX:-g++}' ;;
    aarch64)
      # The compiler wrapper that links Debian's multiarch arm64 C library.
      install -m 0755 "$(fendrel_compiler_for aarch64 gcc)" "$kit/aarch64-linux-gnu-g++"
      cxx='${CXX:-"$kit/aarch64-linux-gnu-g++"}' ;;
  esac

  cat >"$kit/link.sh" <<LINK
#!/bin/sh
# Links fendrelupload $version for linux-$arch again from this kit, with the
# release's own link command (link-command.txt, as it ran in the build).
#
#   ./link.sh [OUTPUT]            OUTPUT defaults to ./fendrelupload
#   LIBC_DIR=DIR ./link.sh        links the C library in DIR instead
#
# DIR holds a static GNU C Library as its build installs it: libc.a, libm.a,
# libpthread.a, libdl.a, librt.a, crt1.o, crti.o, crtn.o. Needs the
# compiler named in README (CXX overrides it) and Debian's lld. Writes
# OUTPUT.map, lld's link map: which file every part came from.
set -eu
kit=\$(cd "\$(dirname "\$0")" && pwd)
output=\${1:-fendrelupload}
# The C compiler driver finds lld by the name ld.lld in a -B folder.
lld_dir=\$(mktemp -d)
trap 'rm -rf "\$lld_dir"' EXIT
ln -s "\$(command -v ld.lld)" "\$lld_dir/ld.lld"
libc=""
if [ -n "\${LIBC_DIR:-}" ]; then
  libc="-B\$LIBC_DIR/ -L\$LIBC_DIR"
fi
# shellcheck disable=SC2086
$cxx \$libc -B"\$lld_dir" ${args[*]} -Wl,-Map="\$output.map"
echo "\$output: linked (map: \$output.map)"
LINK
  chmod 0755 "$kit/link.sh"
  install -m 0644 "$stage/MANIFEST" "$kit/MANIFEST"
  install -m 0644 "$stage/sbom.cdx.json" "$kit/sbom.cdx.json"
  cp -r "$stage/licenses" "$kit/licenses"
  kit_readme "$arch" "$version" >"$kit/README"

  local archive="$out/$name.tar.gz"
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    --mode='u+rwX,go+rX,go-w' --format=gnu -C "$work/kit-$arch" -cf - "$name" |
    gzip -9n >"$archive.tmp"
  mv -f "$archive.tmp" "$archive"
  echo "$archive: $(stat -c %s "$archive") bytes"
}

kit_readme() {  # ARCH VERSION
  local arch=$1 version=$2 compiler
  case $arch in
    x86_64) compiler="g++ (Debian 12: g++-12) and lld" ;;
    aarch64) compiler="aarch64-linux-gnu-g++ (Debian 12: g++-aarch64-linux-gnu) and lld; the included
aarch64-linux-gnu-g++ wrapper makes it link Debian's multiarch arm64 C library
(libc6-dev:arm64) rather than the cross toolchain's own copy" ;;
  esac
  cat <<README
Relink kit of fendrelupload $version, linux-$arch
==================================================

The release executable is linked statically with the GNU C Library (LGPL
2.1). This kit lets you link the same program against a C library of your
own, for instance one you have modified.

  obj/               the program's main object file
  lib/               the program's own static archives (libfendrel_*.a) and
                     every other static library the release linked: libcurl,
                     OpenSSL (libssl, libcrypto), nghttp2, zlib, expat, RE2,
                     utf8proc ({fmt} and nlohmann/json are compiled in)
  symbol-order.txt   the layout lld gives the functions an upload runs
  link.sh            the release's link command on these files
  link-command.txt   the same command as it ran in the release build (in the
                     build folder BUILD, from the checkout SOURCE, with
                     OpenSSL and libcurl from the release cache CACHE)
  MANIFEST           the version and Debian source package of every component
  sbom.cdx.json      the same as a CycloneDX 1.5 bill of materials
  licenses/          their licence notices

You need: $compiler.
The C++ runtime (libstdc++, libgcc) comes from that compiler; it is under
the GCC Runtime Library Exception, which asks for no relinking.

Relink against the C library of the build machine (Debian 12's libc6-dev):

  ./link.sh ./fendrelupload

Relink against another static glibc of the same version series (2.36),
for instance a modified one you built and installed into DIR (the folder
holding its libc.a, crt1.o, crti.o and crtn.o):

  LIBC_DIR=DIR ./link.sh ./fendrelupload

link.sh writes fendrelupload.map beside the executable: lld's map, naming
the file every part came from; grep it for libc.a to see which C library
went in. Then strip the executable if you like (strip --strip-all) and run
it like the release's. The default upload URL is in the object files: the
result uploads where the release does.
README
}
