#!/usr/bin/env bash
# Builds fendrelupload and runs the test suite; exits non-zero on any failure.
#
#   scripts/test.sh              the release's static build in build/, the whole suite
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build in build-asan/, the whole suite,
#                                then every fuzz target from its corpus for ten seconds
#                                (scripts/fuzz.sh, build-fuzz/)
#   scripts/test.sh --tsan       ThreadSanitizer build in build-tsan/, the blob storage
#                                and end-to-end upload tests
#   scripts/test.sh --release    the release archives (scripts/release.sh, with a
#                                made-up default URL, signed with a throw-away key)
#                                into dist/ and a second release of a higher
#                                package release into build-release/upgrade-dist/,
#                                then the tests labelled "release" from build/
#                                (both architectures)
#
# Every build links the project's own OpenSSL and libcurl (scripts/lib/deps.sh,
# built once into the cache); build/ is fully static like the release, so the
# suite runs the program users get. Installs missing Debian packages (as root,
# or through sudo) and the pinned blob storage emulator first. Needs no input;
# runs unattended in CI.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/setup.sh

usage() { sed -n '2,22s/^# \{0,1\}//p' "$0"; }

mode=plain
for arg in "$@"; do
  case $arg in
    --sanitize) mode=asan ;;
    --tsan) mode=tsan ;;
    --release) mode=release ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

fendrel_install_packages
fendrel_install_emulator

jobs=$(nproc)
case $mode in
  plain)
    build_dir=build
    cmake_args=(-DFENDRELUPLOAD_STATIC=ON -DFENDRELUPLOAD_RELEASE_TESTS=OFF)
    ;;
  release)
    build_dir=build
    cmake_args=(-DFENDRELUPLOAD_STATIC=ON -DFENDRELUPLOAD_RELEASE_TESTS=ON)
    # What the release tests run besides the archives: the Debian roots, the
    # aarch64 emulator, the RPM linter, eu-addr2line (elfutils), the signing
    # key and dnf.
    fendrel_install_debian_packages debootstrap debian-archive-keyring qemu-user-static rpmlint elfutils gnupg dnf
    fendrel_install_sbom_validator
    # A well-formed container URL with a SAS that expires far ahead; its
    # signature is made up (the tests pass their own URLs to the emulator).
    release_url='https://example.blob.core.windows.net/uploads?sv=2020-10-02&st=2026-01-01T00%3A00%3A00Z&se=2099-12-31T23%3A59%3A59Z&sr=c&sp=cw&spr=https&sig=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%3D'
    # These archives are only tested, never shipped: a mirror that is behind
    # on an openssl security update (release.sh then refuses to make a
    # release) must not stop the tests.
    export FENDREL_RELEASE_ALLOW_OLDER_OPENSSL=1
    # A throw-away signing key without a passphrase, in a keyring of its own
    # that is gone after the release.
    release_gnupg=$(mktemp -d "${TMPDIR:-/tmp}/fendrel-gnupg-XXXXXX")
    trap 'GNUPGHOME=$release_gnupg gpgconf --kill gpg-agent || true; rm -rf -- "$release_gnupg"' EXIT
    GNUPGHOME=$release_gnupg gpg --batch --quiet --passphrase '' \
      --quick-generate-key 'fendrelupload release tests <release-tests@example.com>' rsa3072 sign never
    release_key=$(GNUPGHOME=$release_gnupg gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')
    release_options=(--url "$release_url" --sign-key "$release_key" --repo-url https://example.com/fendrelupload/repo
      --maintainer 'fendrelupload release tests <release-tests@example.com>' --homepage https://example.com/fendrelupload)
    echo "== release archives (dist/)"
    GNUPGHOME=$release_gnupg scripts/release.sh "${release_options[@]}"
    # What the repositories offer next: the same program as package release 2.
    echo "== the next release (build-release/upgrade-dist/)"
    rm -rf build-release/upgrade-dist
    GNUPGHOME=$release_gnupg scripts/release.sh "${release_options[@]}" --package-release 2 --dist build-release/upgrade-dist
    GNUPGHOME=$release_gnupg gpgconf --kill gpg-agent || true
    rm -rf -- "$release_gnupg"
    ;;
  asan)
    build_dir="build-asan"
    cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DFENDRELUPLOAD_STATIC=OFF "-DFENDRELUPLOAD_SANITIZE=address,undefined")
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
    ;;
  tsan)
    build_dir="build-tsan"
    cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DFENDRELUPLOAD_STATIC=OFF -DFENDRELUPLOAD_SANITIZE=thread)
    # A test asks for buffers no machine has, to see the failure reported:
    # the allocator must return null there, as glibc's does, not abort.
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1}
    ;;
esac

# However the run ends, the emulator of the end-to-end tests does not outlive
# it (ctest's own fixture cleanup stops it too; this covers an interrupted run).
trap 'scripts/azurite.sh stop "$build_dir/tests/e2e/azurite-run" || true' EXIT

echo "== configure and build ($build_dir)"
fendrel_configure "$build_dir" "${cmake_args[@]}"
if [[ $mode == release ]]; then
  # The release tests and the emulator client they use.
  cmake --build "$build_dir" -j "$jobs" --target release_test
elif [[ $mode == tsan ]]; then
  # Only what the concurrency-relevant tests need: the program, the HTTP
  # client and blob storage tests and the end-to-end tests (which drive the program).
  cmake --build "$build_dir" -j "$jobs" --target fendrelupload tests/http/all tests/blobstore/all tests/e2e/all
else
  cmake --build "$build_dir" -j "$jobs"
fi

echo "== tests ($build_dir)"
if [[ $mode == tsan ]]; then
  # A ctest run from a subdirectory of the build tree runs only that
  # directory's tests (with the fixtures they require).
  # ThreadSanitizer needs a fixed address layout on kernels with more mmap
  # randomisation than it supports; the setting is inherited by every test.
  no_aslr=(setarch "$(uname -m)" -R)
  status=0
  "${no_aslr[@]}" ctest --test-dir "$build_dir/tests/http" --output-on-failure -j "$jobs" || status=1
  "${no_aslr[@]}" ctest --test-dir "$build_dir/tests/blobstore" --output-on-failure -j "$jobs" || status=1
  "${no_aslr[@]}" ctest --test-dir "$build_dir/tests/e2e" --output-on-failure -j "$jobs" || status=1
  exit $status
fi
if [[ $mode == release ]]; then
  # The release tests only (with the emulator fixture they need).
  ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -L release
  exit 0
fi
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
if [[ $mode == asan ]]; then
  # Every fuzz target replays its corpus (regression inputs included) and
  # mutates it for ten seconds: seven targets, under three minutes with the
  # build on two cores. A finding fails the run.
  echo "== fuzz targets (build-fuzz)"
  scripts/fuzz.sh 10
fi
