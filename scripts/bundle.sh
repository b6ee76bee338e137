#!/usr/bin/env bash
# Packs a relocatable bundle of fendrelupload:
#
#   scripts/bundle.sh EXECUTABLE ARCHIVE.tar.gz
#
# ARCHIVE.tar.gz gets one folder, named like the archive, holding the stripped
# executable and, in lib/, every shared library it loads (directly or through
# other libraries) that is not part of glibc. The executable finds them through
# its $ORIGIN/lib RPATH, which the build sets (cmake/bundle.cmake). Run by
# `cmake --build BUILD --target bundle`.
set -euo pipefail

die() { echo "bundle.sh: $*" >&2; exit 1; }

[[ $# -eq 2 ]] || die "usage: scripts/bundle.sh EXECUTABLE ARCHIVE.tar.gz"
exe=$1
archive=$2
[[ $archive == *.tar.gz ]] || die "the archive name must end in .tar.gz: $archive"
name=$(basename -- "$archive" .tar.gz)

# The libraries glibc itself provides: every Linux has its own, matching its
# loader, so they are never bundled.
is_glibc() {
  case $1 in
    ld-linux*.so.* | libc.so.* | libm.so.* | libmvec.so.* | libpthread.so.* | libdl.so.* | \
      librt.so.* | libresolv.so.* | libutil.so.* | libanl.so.* | libnsl.so.1 | \
      libBrokenLocale.so.* | libthread_db.so.* | libc_malloc_debug.so.* | linux-vdso.so.*)
      return 0 ;;
  esac
  return 1
}

work=$(mktemp -d "$(dirname -- "$archive")/.bundle-XXXXXX")
trap 'rm -rf -- "$work"' EXIT
dest="$work/$name"
mkdir -p "$dest/lib"
cp -- "$exe" "$dest/fendrelupload"
strip --strip-all "$dest/fendrelupload"

readelf -d "$dest/fendrelupload" | grep -q 'Library rpath: \[\$ORIGIN/lib\]' ||
  die "$exe lacks the DT_RPATH \$ORIGIN/lib (build it with the bundle target)"

# Resolved by the system's loader, with nothing from the environment.
while read -r soname arrow path _; do
  [[ $arrow == "=>" ]] || continue
  is_glibc "$soname" && continue
  [[ $path == /* ]] || die "$soname is not found on this system"
  cp -L -- "$path" "$dest/lib/$soname"
  chmod 0644 "$dest/lib/$soname"
done < <(env -i LD_LIBRARY_PATH= ldd "$dest/fendrelupload")

# Every library outside glibc must now come from the bundle itself.
while read -r soname arrow path _; do
  [[ $arrow == "=>" ]] || continue
  is_glibc "$soname" && continue
  [[ $path == "$dest/lib/$soname" ]] || die "$soname resolves to $path, not into the bundle"
done < <(env -i LD_LIBRARY_PATH= ldd "$dest/fendrelupload")

min_glibc=$(objdump -T "$dest/fendrelupload" "$dest"/lib/* | grep -o 'GLIBC_[0-9][0-9.]*' | sort -uV | tail -n 1)

tar --sort=name --owner=0 --group=0 --numeric-owner -C "$work" -cf - "$name" | gzip -9n > "$work/archive.tar.gz"
mv -f -- "$work/archive.tar.gz" "$archive"
echo "$archive: $(stat -c %s "$archive") bytes ($(du -sb "$dest" | cut -f1) unpacked, $(ls "$dest/lib" | wc -l) libraries); needs ${min_glibc/_/ } or later"
