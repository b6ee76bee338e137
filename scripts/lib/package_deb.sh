# shellcheck shell=bash
# The .deb of the static executable (sourced by scripts/release.sh).
#
#   write_deb ARCH STAGE OUT_DIR WORK_DIR LOG_DIR VERSION RELEASE MAINTAINER HOMEPAGE
#
# STAGE is the archive's folder (executable, manual page, MANIFEST,
# licenses/). The package holds the same executable as the archive, in
# /usr/bin, its manual page, and in /usr/share/doc/fendrelupload/ the
# machine-readable copyright file, the Debian changelog, the MANIFEST, the
# bill of materials (sbom.cdx.json) and the licence notices of everything linked in. It depends on no package: the
# executable needs no library. Built-Using names the Debian source packages
# whose code it holds, as Debian does for static links. Reproducible:
# dpkg-deb takes its times from SOURCE_DATE_EPOCH, the tree's are set to it,
# the owners are root and the file order is sorted.
#
# WORK_DIR is the release's scratch folder (the package's tree goes into
# it), LOG_DIR gets dpkg-deb's log; VERSION and RELEASE make the Debian
# version VERSION-RELEASE; MAINTAINER ('Name <email>') and HOMEPAGE (empty:
# none) are the packager's. The summary and the description are
# package_summary's and package_description's (scripts/lib/package_meta.sh).

# The Debian source packages, at their versions, whose code the executable
# holds, as a Built-Using field: the MANIFEST's third and fourth columns,
# each source once (libstdc++ and libgcc come from one).
deb_built_using() {  # MANIFEST
  awk -F'\t' '!/^#/ && $3 != "-" && !seen[$3 " " $4]++ { printf "%s%s (= %s)", (n++ ? ", " : ""), $3, $4 }' "$1"
}

# The copyright file: the program's own terms, then the components linked
# into it, each with the licence its Debian copyright file (in licenses/)
# gives in full.
deb_copyright() {  # STAGE MAINTAINER HOMEPAGE
  local package_maintainer=$2 package_homepage=$3 year
  year=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y)
  cat <<COPYRIGHT
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: fendrelupload
Upstream-Contact: $package_maintainer
Source: ${package_homepage:-the distributor named in Upstream-Contact}
Comment: The executable is linked statically. Besides the program it holds
 OpenSSL (Apache-2.0), libcurl (curl licence, MIT-like), nghttp2 (MIT),
 zlib (Zlib), expat (MIT), RE2 (BSD-3-clause), utf8proc (MIT and the
 Unicode data licence), {fmt} (MIT), nlohmann/json (MIT), the GNU C Library
 (LGPL-2.1+) and the GCC runtime libraries libstdc++ and libgcc (GPL-3+ with
 the GCC Runtime Library Exception 3.1). Each one's full copyright and
 licence text, as its Debian package ships it, is in
 /usr/share/doc/fendrelupload/licenses/; MANIFEST in the same folder names
 the version and the Debian source package of each. The GNU C Library is
 under the LGPL: the relink kit published beside this release lets you link
 the program against a modified C library.

Files: *
Copyright: $year the fendrelupload authors
License: proprietary

License: proprietary
 All rights reserved. No licence to copy, modify or redistribute the
 program itself is granted beyond what applicable law allows; the libraries
 linked into it remain under their own licences (see Comment above).
COPYRIGHT
}

write_deb() {  # ARCH STAGE OUT_DIR WORK_DIR LOG_DIR VERSION RELEASE MAINTAINER HOMEPAGE
  local arch=$1 stage=$2 out=$3 work=$4 log_dir=$5 version=$6 package_release=$7
  local package_maintainer=$8 package_homepage=$9 deb_arch tree
  deb_arch=$(fendrel_debian_arch "$arch")
  tree="$work/deb-$arch"
  rm -rf "$tree"
  local doc="$tree/usr/share/doc/fendrelupload"
  mkdir -p "$tree/DEBIAN" "$tree/usr/bin" "$tree/usr/share/man/man1" "$doc/licenses" "$tree/usr/share/lintian/overrides"
  install -m 0755 "$stage/fendrelupload" "$tree/usr/bin/fendrelupload"
  gzip -9nc "$stage/fendrelupload.1" >"$tree/usr/share/man/man1/fendrelupload.1.gz"
  install -m 0644 "$stage/MANIFEST" "$doc/MANIFEST"
  install -m 0644 "$stage/sbom.cdx.json" "$doc/sbom.cdx.json"
  install -m 0644 "$stage"/licenses/* "$doc/licenses/"
  deb_copyright "$stage" "$package_maintainer" "$package_homepage" >"$doc/copyright"
  {
    echo "fendrelupload ($version-$package_release) stable; urgency=medium"
    echo
    echo "  * fendrelupload $version, the static executable for linux-$arch."
    echo
    echo " -- $package_maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
  } | gzip -9n >"$doc/changelog.Debian.gz"
  # Each override says why the tag does not apply to this package.
  cat >"$tree/usr/share/lintian/overrides/fendrelupload" <<'OVERRIDES'
# The package exists to carry one fully static executable, the same as the
# release archives, that runs on any Linux without its libraries.
fendrelupload: statically-linked-binary [usr/bin/fendrelupload]
# The libraries linked in are listed with their versions in MANIFEST and
# in Built-Using; a security update of one of them means a new release.
fendrelupload: embedded-library * [usr/bin/fendrelupload]
# Not uploaded to Debian, so there is no bug to close.
fendrelupload: initial-upload-closes-no-bugs *
OVERRIDES
  chmod 0644 "$tree/usr/share/lintian/overrides/fendrelupload"
  # Every file's own mode, whatever the umask that wrote it.
  find "$tree/usr" -type f ! -path "$tree/usr/bin/*" -exec chmod 0644 {} +
  # Installed-Size as dpkg-gencontrol counts it (each file in KiB, rounded
  # up, and one per folder), not du's, which depends on the file system.
  local size
  size=$( (cd "$tree" && find usr -type f -printf '%s\n' && find usr -type d -printf '0\n') |
    awk '{ total += ($1 == 0) ? 1 : int(($1 + 1023) / 1024) } END { print total }')
  cat >"$tree/DEBIAN/control" <<CONTROL
Package: fendrelupload
Version: $version-$package_release
Architecture: $deb_arch
Maintainer: $package_maintainer
Installed-Size: $size
Section: utils
Priority: optional
Built-Using: $(deb_built_using "$stage/MANIFEST")
${package_homepage:+Homepage: $package_homepage
}Description: $(package_summary)
$(package_description | sed 's/^$/./; s/^/ /')
CONTROL
  (cd "$tree" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$tree/DEBIAN/md5sums"
  chmod 0644 "$tree/DEBIAN/control" "$tree/DEBIAN/md5sums"
  find "$tree" -type d -exec chmod 0755 {} +
  find "$tree" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  local deb="$out/fendrelupload_${version}-${package_release}_${deb_arch}.deb" log="$log_dir/$arch.deb.log"
  if ! dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$tree" "$deb.tmp" >"$log" 2>&1; then
    die_with_log "$log" "making the $arch .deb failed"
  fi
  mv -f "$deb.tmp" "$deb"
  echo "$deb: $(stat -c %s "$deb") bytes"
}
