# What a release adds once every architecture is packaged (sourced by
# scripts/release.sh): the signatures and the repositories.
#
#   publish_sign_rpms           this run's RPMs signed, before SHA256SUMS sums them
#   publish_release DIST        the bills of materials summed into SHA256SUMS,
#                               the repositories, SHA256SUMS.asc and the key
#   publish_signing_line        the run's last line: signed with which key, or
#                               the warning that it is unsigned
#
# Reads $arches, $dist, $version, $package_release and $sign_key.

publish_sign_rpms() {
  [[ -n $sign_key ]] || return 0
  local arch
  for arch in "${arches[@]}"; do
    sign_rpms "$dist/fendrelupload-$version-$package_release.$arch.rpm"
  done
}

publish_release() {  # DIST
  local dist=$1
  (cd "$dist" && sha256sum -- fendrelupload[-_]"$version"[-_]*.cdx.json >>SHA256SUMS)
  write_apt_repository "$dist"
  write_rpm_repositories "$dist"
  write_repository_files "$dist"
  if [[ -n $sign_key ]]; then
    sign_detached_armored "$dist/SHA256SUMS"
    sign_export_key "$dist"
  else
    # No signature or key of an earlier run stays beside unsigned files.
    rm -f -- "$dist/SHA256SUMS.asc" "$dist/KEY.asc" "$dist/KEY.gpg"
  fi
}

publish_signing_line() {  # DIST
  if [[ -n $sign_key ]]; then
    echo "signed with $sign_key (public key: $1/KEY.asc, $1/KEY.gpg)"
  else
    echo "warning: unsigned: no --sign-key, so SHA256SUMS, the RPMs and the repositories carry no signature (apt and dnf refuse the repositories)"
  fi
}
