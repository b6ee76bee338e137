#!/usr/bin/env bash
# Builds the fuzz targets (GCC, AddressSanitizer + UBSan, edge coverage) in
# build-fuzz/ and runs each in turn for SECONDS (default 60) on its seed
# corpus in fuzz/corpus/. Inputs that reach new code collect in
# build-fuzz/fuzz-corpus/; a finding ends that target's run, is written to
# build-fuzz/findings/ and makes the script exit non-zero. Long runs are
# this script's (scripts/fuzz.sh 600: ten minutes a target); CI runs every
# target for ten seconds (scripts/test.sh --sanitize).
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]    TARGET: cli_args url query error_body
#                                            response_headers http1_response quote
#                                            progress_text
#
# Reproduce a finding: build-fuzz/fuzz/TARGET_fuzz FILE (a failing input that
# is not a fault of the code but of a property, once mended, goes into the
# target's fuzz/corpus/ folder, so that every run replays it).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[[ $seconds =~ ^[0-9]+$ ]] || { sed -n '2,17s/^# \{0,1\}//p' "$0" >&2; exit 2; }
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(cli_args url query error_body response_headers http1_response quote progress_text)

build_dir="build-fuzz"
source scripts/lib/setup.sh
# -O1 with line tables: half the build time of -O2 -g (it counts in CI), and
# the sanitizers' reports still name lines.
fendrel_configure "$build_dir" -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" -DFENDRELUPLOAD_STATIC=OFF \
  -DFENDRELUPLOAD_SANITIZE=address,undefined -DFENDRELUPLOAD_BUILD_FUZZ=ON -DFENDRELUPLOAD_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}
mkdir -p "$build_dir/findings"
status=0
for t in "${targets[@]}"; do
  work="$build_dir/fuzz-corpus/$t"
  mkdir -p "$work"
  dict=()
  [[ -f fuzz/dict/$t.dict ]] && dict=(-dict="fuzz/dict/$t.dict")
  echo "== $t (${seconds}s)"
  if ! "$build_dir/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 "${dict[@]}" \
      -artifact_prefix="$build_dir/findings/${t}-" "$work" "fuzz/corpus/$t"; then
    echo "== $t: finding in $build_dir/findings/" >&2
    status=1
  fi
done
exit $status
