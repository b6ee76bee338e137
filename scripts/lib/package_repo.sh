# shellcheck shell=bash
# The package repositories of a release (sourced by scripts/release.sh):
# static files to serve from any web server, under DIST:
#
#   apt/pool/main/f/fendrelupload/*.deb          the .debs of this release
#   apt/dists/stable/Release                     the index of the indexes
#   apt/dists/stable/InRelease, Release.gpg      its signatures (--sign-key)
#   apt/dists/stable/main/binary-amd64/Packages(.gz), binary-arm64/...
#   rpm/x86_64/, rpm/aarch64/                    each architecture's .rpm and
#                                                repodata/ (createrepo_c), with
#                                                repodata/repomd.xml.asc (--sign-key)
#   fendrelupload.sources, fendrelupload.repo    what a machine adds to use them
#                                                (with --repo-url)
#
# The apt index is made by Debian's apt-ftparchive, the rpm metadata by
# createrepo_c. Both are reproducible: the times are SOURCE_DATE_EPOCH and
# the rpm metadata has no sqlite database (dnf, yum and zypper read the XML).
# Each repository holds this release's packages only: publishing a release
# replaces the previous one, and apt and dnf upgrade to what they find.
#
#   write_apt_repository DIST VERSION RELEASE FINGERPRINT
#   write_rpm_repositories DIST VERSION RELEASE FINGERPRINT LOG_DIR
#   write_repository_files DIST REPO_URL
#
# VERSION-RELEASE names the packages of this release in DIST; FINGERPRINT is
# the signing key's (scripts/lib/package_sign.sh; empty: unsigned); LOG_DIR
# gets createrepo_c's logs; REPO_URL is where DIST is served (empty: none).

# Where a machine keeps the release key for apt, as the sources file names it.
repo_apt_keyring="/usr/share/keyrings/fendrelupload-archive-keyring.gpg"

write_apt_repository() {  # DIST VERSION RELEASE FINGERPRINT
  local dist=$1 repo="$1/apt" version=$2 package_release=$3 sign_key=$4 deb
  rm -rf -- "$repo"
  mkdir -p "$repo/pool/main/f/fendrelupload"
  local debs=("$dist/fendrelupload_$version-${package_release}_"*.deb)
  [[ -f ${debs[0]} ]] || die "no .deb of $version-$package_release in $dist for the apt repository"
  for deb in "${debs[@]}"; do
    install -m 0644 "$deb" "$repo/pool/main/f/fendrelupload/"
  done
  local arch
  for arch in amd64 arm64; do
    local index="dists/stable/main/binary-$arch"
    mkdir -p "$repo/$index"
    (cd "$repo" && apt-ftparchive --arch "$arch" packages pool/main) >"$repo/$index/Packages" ||
      die "apt-ftparchive could not index $repo/pool for $arch"
    gzip -9nc "$repo/$index/Packages" >"$repo/$index/Packages.gz"
  done
  local field options=() date
  date=$(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")
  for field in "Origin=fendrelupload" "Label=fendrelupload" "Suite=stable" "Codename=stable" \
      "Architectures=amd64 arm64" "Components=main" "Description=$(package_summary)" "Date=$date"; do
    options+=(-o "APT::FTPArchive::Release::$field")
  done
  (cd "$repo/dists/stable" && apt-ftparchive "${options[@]}" release .) >"$repo/dists/stable/Release.tmp" ||
    die "apt-ftparchive could not write the Release file"
  mv -f "$repo/dists/stable/Release.tmp" "$repo/dists/stable/Release"
  [[ -z $sign_key ]] || sign_apt_release "$sign_key" "$repo/dists/stable/Release"
  find "$repo" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  echo "$repo: apt repository (suite stable, main, amd64 and arm64)"
}

write_rpm_repositories() {  # DIST VERSION RELEASE FINGERPRINT LOG_DIR
  local dist=$1 version=$2 package_release=$3 sign_key=$4 log_dir=$5 arch
  rm -rf -- "$dist/rpm"
  for arch in x86_64 aarch64; do
    local rpm_file="$dist/fendrelupload-$version-$package_release.$arch.rpm"
    [[ -f $rpm_file ]] || continue
    local repo="$dist/rpm/$arch" log="$log_dir/createrepo-$arch.log"
    mkdir -p "$repo"
    install -m 0644 "$rpm_file" "$repo/"
    touch -d "@$SOURCE_DATE_EPOCH" "$repo/${rpm_file##*/}"
    if ! createrepo_c --no-database --revision "$SOURCE_DATE_EPOCH" --set-timestamp-to-revision \
        --workers 1 "$repo" >"$log" 2>&1; then
      die_with_log "$log" "createrepo_c could not write the $arch repository"
    fi
    [[ -z $sign_key ]] || sign_detached_armored "$sign_key" "$repo/repodata/repomd.xml"
    echo "$repo: rpm repository ($arch)"
  done
}

# What a machine adds to use the repositories at REPO_URL: a deb822 apt
# source (with the key at $repo_apt_keyring) and a .repo file for dnf, yum
# and zypper. Nothing without a REPO_URL (release.sh's --repo-url).
write_repository_files() {  # DIST REPO_URL
  local dist=$1 repo_url=$2
  rm -f -- "$dist/fendrelupload.sources" "$dist/fendrelupload.repo"
  [[ -n $repo_url ]] || return 0
  cat >"$dist/fendrelupload.sources" <<SOURCES
Types: deb
URIs: $repo_url/apt
Suites: stable
Components: main
Signed-By: $repo_apt_keyring
SOURCES
  cat >"$dist/fendrelupload.repo" <<REPO
[fendrelupload]
name=fendrelupload
baseurl=$repo_url/rpm/\$basearch
enabled=1
gpgcheck=1
repo_gpgcheck=1
gpgkey=$repo_url/KEY.asc
REPO
  chmod 0644 "$dist/fendrelupload.sources" "$dist/fendrelupload.repo"
}
