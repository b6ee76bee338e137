# shellcheck shell=bash
# The .rpm of the static executable (sourced by scripts/release.sh).
#
#   write_rpm ARCH STAGE OUT_DIR WORK_DIR LOG_DIR VERSION RELEASE MAINTAINER HOMEPAGE
#
# STAGE is the archive's folder. The package holds the same executable as
# the archive in /usr/bin, its manual page, the licence notices in
# /usr/share/licenses/fendrelupload/ and the MANIFEST and the bill of
# materials (sbom.cdx.json) in /usr/share/doc/fendrelupload/. It requires nothing (no automatic
# requirements: the executable needs no library). Reproducible: build time
# and file times are SOURCE_DATE_EPOCH, the build host a fixed name, the
# payload gzip (which every RPM system reads).
#
# The arguments after OUT_DIR are write_deb's (scripts/lib/package_deb.sh):
# the scratch folder, the folder of rpmbuild's log, the version and the
# package release (the RPM's Version and Release), the packager and the
# homepage (empty: none). The summary and the description are
# package_summary's and package_description's (scripts/lib/package_meta.sh).

write_rpm() {  # ARCH STAGE OUT_DIR WORK_DIR LOG_DIR VERSION RELEASE MAINTAINER HOMEPAGE
  local arch=$1 stage=$2 out=$3 top="$4/rpm-$1" log_dir=$5 version=$6 package_release=$7
  local package_maintainer=$8 package_homepage=$9 summary
  summary=$(package_summary)
  rm -rf "$top"
  mkdir -p "$top/SOURCES/fendrelupload" "$top/recipe"
  local src="$top/SOURCES/fendrelupload"
  install -m 0755 "$stage/fendrelupload" "$src/fendrelupload"
  gzip -9nc "$stage/fendrelupload.1" >"$src/fendrelupload.1.gz"
  install -m 0644 "$stage/MANIFEST" "$src/MANIFEST"
  install -m 0644 "$stage/sbom.cdx.json" "$src/sbom.cdx.json"
  mkdir -p "$src/licenses"
  install -m 0644 "$stage"/licenses/* "$src/licenses/"
  local licence_files
  licence_files=$(cd "$src/licenses" && find . -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort | sed 's#^#%license licenses/#')
  cat >"$top/recipe/fendrelupload.rpmbuild" <<RECIPE
Name: fendrelupload
Version: $version
Release: $package_release
Summary: ${summary^}
Group: Applications/Internet
License: LicenseRef-Proprietary AND Apache-2.0 AND curl AND MIT AND Zlib AND BSD-3-Clause AND Unicode-DFS-2016 AND LGPL-2.1-or-later AND GPL-3.0-or-later WITH GCC-exception-3.1
${package_homepage:+URL: $package_homepage
}Packager: $package_maintainer
AutoReqProv: no

%description
$(package_description)

%prep
%build

%install
mkdir -p %{buildroot}%{_bindir} %{buildroot}%{_mandir}/man1
install -m 0755 %{_sourcedir}/fendrelupload/fendrelupload %{buildroot}%{_bindir}/fendrelupload
install -m 0644 %{_sourcedir}/fendrelupload/fendrelupload.1.gz %{buildroot}%{_mandir}/man1/fendrelupload.1.gz
cp -a %{_sourcedir}/fendrelupload/MANIFEST %{_sourcedir}/fendrelupload/sbom.cdx.json %{_sourcedir}/fendrelupload/licenses .

%files
%{_bindir}/fendrelupload
%{_mandir}/man1/fendrelupload.1.gz
%doc MANIFEST sbom.cdx.json
$licence_files

%changelog
* $(date -u -d "@$SOURCE_DATE_EPOCH" '+%a %b %d %Y') $package_maintainer - $version-$package_release
- fendrelupload $version, the static executable for linux-$arch.
RECIPE
  local log="$log_dir/$arch.rpm.log"
  # The executable is stripped already and the manual page compressed:
  # none of rpmbuild's post-processing, no build-id links (no debug package).
  if ! rpmbuild -bb --target "$arch-linux" \
      --define "_topdir $top" --define "_builddir $top/BUILD" --define "_rpmdir $top/RPMS" \
      --define '__os_install_post %{nil}' --define '_build_id_links none' \
      --define 'debug_package %{nil}' --define '_buildhost reproducible' --define '_docdir_fmt %%{NAME}' \
      --define 'use_source_date_epoch_as_buildtime 1' --define 'clamp_mtime_to_source_date_epoch 1' \
      --define '_binary_payload w9.gzdio' --define '_binary_filedigest_algorithm 8' \
      "$top/recipe/fendrelupload.rpmbuild" >"$log" 2>&1; then
    die_with_log "$log" "making the $arch RPM failed"
  fi
  local rpm_file="$top/RPMS/$arch/fendrelupload-$version-$package_release.$arch.rpm"
  [[ -f $rpm_file ]] || die_with_log "$log" "rpmbuild made no $rpm_file"
  install -m 0644 "$rpm_file" "$out/"
  echo "$out/${rpm_file##*/}: $(stat -c %s "$rpm_file") bytes"
}
