# shellcheck shell=bash
# What a release adds once every architecture is packaged (sourced by
# scripts/release.sh): the signatures and the repositories.
#
#   publish_sign_rpms DIST VERSION RELEASE FINGERPRINT LOG_DIR ARCH...
#                       this run's RPMs (of each ARCH) signed, before
#                       SHA256SUMS sums them
#   publish_release DIST VERSION RELEASE FINGERPRINT LOG_DIR REPO_URL
#                       the bills of materials summed into SHA256SUMS, the
#                       repositories, SHA256SUMS.asc and the key
#   publish_signing_line DIST FINGERPRINT
#                       the run's last line: signed with which key, or the
#                       warning that it is unsigned
#
# VERSION-RELEASE names this release's packages in DIST; FINGERPRINT is the
# signing key's (scripts/lib/package_sign.sh; empty: unsigned); LOG_DIR gets
# the signing and indexing tools' logs; REPO_URL is where DIST is served
# (empty: none; scripts/lib/package_repo.sh).

publish_sign_rpms() {  # DIST VERSION RELEASE FINGERPRINT LOG_DIR ARCH...
  local dist=$1 version=$2 package_release=$3 sign_key=$4 log_dir=$5 arch
  [[ -n $sign_key ]] || return 0
  for arch in "${@:6}"; do
    sign_rpms "$sign_key" "$log_dir" "$dist/fendrelupload-$version-$package_release.$arch.rpm"
  done
}

publish_release() {  # DIST VERSION RELEASE FINGERPRINT LOG_DIR REPO_URL
  local dist=$1 version=$2 package_release=$3 sign_key=$4 log_dir=$5 repo_url=$6
  (cd "$dist" && sha256sum -- fendrelupload[-_]"$version"[-_]*.cdx.json >>SHA256SUMS)
  write_apt_repository "$dist" "$version" "$package_release" "$sign_key"
  write_rpm_repositories "$dist" "$version" "$package_release" "$sign_key" "$log_dir"
  write_repository_files "$dist" "$repo_url"
  if [[ -n $sign_key ]]; then
    sign_detached_armored "$sign_key" "$dist/SHA256SUMS"
    sign_export_key "$sign_key" "$dist"
  else
    # No signature or key of an earlier run stays beside unsigned files.
    rm -f -- "$dist/SHA256SUMS.asc" "$dist/KEY.asc" "$dist/KEY.gpg"
  fi
}

publish_signing_line() {  # DIST FINGERPRINT
  if [[ -n $2 ]]; then
    echo "signed with $2 (public key: $1/KEY.asc, $1/KEY.gpg)"
  else
    echo "warning: unsigned: no --sign-key, so SHA256SUMS, the RPMs and the repositories carry no signature (apt and dnf refuse the repositories)"
  fi
}
