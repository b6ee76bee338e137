# shellcheck shell=bash
# The bill of materials of a release (sourced by scripts/release.sh): what
# the static executable of one architecture is made of, as a CycloneDX 1.5
# JSON document, for vulnerability scanners, which cannot see the libraries
# inside a static executable. Written from the manifest's facts
# (manifest_facts, scripts/lib/package_manifest.sh), the same lines the
# MANIFEST is written from.
#
#   write_sbom ARCH EXECUTABLE FILE SOURCE_DIR VERSION OPENSSL_VERSION CURL_VERSION
#   sbom_beside ARCH SBOM DIST VERSION RELEASE
#
# The document's subject (metadata.component) is the program: its version,
# the executable's SHA-256 and the commit built. Each bundled component is a
# library with its exact upstream version, its licence as an SPDX
# identifier or expression, a package URL naming the Debian source package
# and version it was built from
# (pkg:deb/debian/SOURCE@VERSION?arch=source&distro=debian-12), how it is in
# the executable, and the project's patches applied to it (pedigree, each
# patch's text). Reproducible: the time is SOURCE_DATE_EPOCH and the serial
# number is derived from the executable's digest and the architecture.
#
# SOURCE_DIR is the checkout (the patches' texts are read from its
# scripts/patches/); VERSION, OPENSSL_VERSION and CURL_VERSION are
# manifest_facts'; RELEASE is the package release, in the packages' names.

# A package URL's version: percent-encoded where the purl rules ask (an
# epoch's colon, a plus).
sbom_purl_version() {  # VERSION
  local v=${1//%/%25}
  v=${v//:/%3A}
  echo "${v//+/%2B}"
}

# A UUID (version 5 layout) from the first 32 hex digits of a SHA-256.
sbom_uuid_from() {  # HEX
  local h=$1
  echo "${h:0:8}-${h:8:4}-5${h:13:3}-a${h:17:3}-${h:20:12}"
}

write_sbom() {  # ARCH EXECUTABLE FILE SOURCE_DIR VERSION OPENSSL_VERSION CURL_VERSION
  local arch=$1 exe=$2 file=$3 root=$4 version=$5 facts digest
  facts=$(manifest_facts "$arch" "$version" "$6" "$7") || exit 1
  digest=$(sha256sum <"$exe" | cut -c1-64)
  # The text of every patch the facts name, by file name.
  local patch_names patch_texts='{}' name
  patch_names=$(cut -f7 <<<"$facts" | tr ' ' '\n' | grep -v '^-$' | LC_ALL=C sort -u || true)
  for name in $patch_names; do
    local patch_file="$root/scripts/patches/$name"
    [[ -f $patch_file ]] || die "the bill of materials names the patch $name, which scripts/patches/ lacks"
    patch_texts=$(jq -c --arg name "$name" --rawfile text "$patch_file" '. + {($name): $text}' <<<"$patch_texts")
  done
  # The facts with each source version's purl form.
  local rows="" line
  while IFS=$'\t' read -r -a line; do
    rows+=$(printf '%s\t' "${line[@]}")$(sbom_purl_version "${line[3]}")$'\n'
  done <<<"$facts"
  local serial
  serial=$(sbom_uuid_from "$(printf '%s %s\n' "$digest" "$arch" | sha256sum | cut -c1-32)")
  jq -n --arg version "$version" --arg arch "$arch" --arg digest "$digest" --arg serial "urn:uuid:$serial" \
    --arg time "$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)" \
    --arg rows "$rows" --argjson patches "$patch_texts" '
    # A licence: one SPDX identifier as such, anything else as an expression.
    def licences($l):
      if ($l | test("^[A-Za-z0-9.+-]+$")) and ($l | startswith("LicenseRef-") | not)
      then [{license: {id: $l}}] else [{expression: $l}] end;
    ($rows | split("\n") | map(select(length > 0) | split("\t"))) as $facts
    | ($facts[0]) as $program
    | ($facts[1:]) as $libraries
    | {
        bomFormat: "CycloneDX",
        specVersion: "1.5",
        serialNumber: $serial,
        version: 1,
        metadata: {
          timestamp: $time,
          tools: {components: [{type: "application", name: "fendrelupload release.sh", version: $version}]},
          component: {
            type: "application",
            "bom-ref": "fendrelupload",
            name: "fendrelupload",
            version: $version,
            description: $program[4],
            hashes: [{alg: "SHA-256", content: $digest}],
            licenses: licences($program[5]),
            purl: "pkg:generic/fendrelupload@\($version)?arch=\($arch)"
          }
        },
        components: [$libraries[] | {
          type: "library",
          "bom-ref": .[0],
          name: .[0],
          version: .[1],
          description: .[4],
          scope: "required",
          licenses: licences(.[5]),
          purl: "pkg:deb/debian/\(.[2])@\(.[7])?arch=source&distro=debian-12"
        } + (if .[6] == "-" then {} else {
          pedigree: {
            notes: "Debian source package \(.[2]) \(.[3]) with the patches: \(.[6] | split(" ") | join(", "))",
            patches: [.[6] | split(" ")[] | {
              type: "unofficial",
              diff: {text: {contentType: "text/x-diff", content: $patches[.]}}
            }]
          }
        } end)],
        dependencies: [{ref: "fendrelupload", dependsOn: [$libraries[] | .[0]]}]
      }' >"$file"
}

# The bill of materials beside the archive, the .deb and the .rpm of ARCH,
# each as the file's own name with .cdx.json added (the one document: they
# hold the same executable).
sbom_beside() {  # ARCH SBOM DIST VERSION RELEASE
  local arch=$1 sbom=$2 dist=$3 version=$4 package_release=$5 deb_arch
  deb_arch=$(fendrel_debian_arch "$arch")
  local name
  for name in "fendrelupload-$version-linux-$arch.tar.gz" "fendrelupload_${version}-${package_release}_$deb_arch.deb" \
      "fendrelupload-$version-$package_release.$arch.rpm"; do
    install -m 0644 "$sbom" "$dist/$name.cdx.json"
  done
}
