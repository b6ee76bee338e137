# shellcheck shell=bash
# The debug file of one architecture's executable (sourced by scripts/release.sh).
#
#   write_debug_file ARCH EXE SHIPPED OUT_DIR VERSION
#
# EXE is the executable as linked, with its debug information and symbols;
# SHIPPED the stripped copy that the archive and the packages hold. Writes
# OUT_DIR/fendrelupload-VERSION-linux-ARCH.debug: EXE's symbol table and
# debug sections (zlib-compressed, as binutils and elfutils read them) with
# its GNU build ID, and nothing of its code, which the support desk gives
# to eu-addr2line or addr2line (docs/support.md) to turn a trace from the
# diagnostic log into functions and lines. The shipped executable is left as
# it is (no debug link): the build ID matches the two. Reproducible: objcopy
# writes the same bytes from the same executable.
#
# VERSION is the program's, in the file's name. Calls die.

# The GNU build ID of an ELF file, in hex; empty without one.
debug_build_id() {  # FILE
  readelf -nW "$1" | sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p'
}

write_debug_file() {  # ARCH EXE SHIPPED OUT_DIR VERSION
  local arch=$1 exe=$2 shipped=$3 out=$4 version=$5
  local debug="$out/fendrelupload-$version-linux-$arch.debug"
  "$(fendrel_compiler_for "$arch" objcopy)" --only-keep-debug --compress-debug-sections=zlib "$exe" "$debug.tmp" ||
    die "could not split the debug information off $exe"
  # grep reads all (no -q): under pipefail, a readelf cut off by an early
  # exit of grep would fail the pipeline.
  readelf -SW "$debug.tmp" | grep ' \.debug_info ' >/dev/null || die "$exe has no debug information"
  local id; id=$(debug_build_id "$shipped")
  [[ -n $id ]] || die "$shipped has no GNU build ID"
  [[ $(debug_build_id "$debug.tmp") == "$id" ]] || die "the debug file of $exe has another build ID than $shipped"
  chmod 0644 "$debug.tmp"
  mv -f "$debug.tmp" "$debug"
  echo "$debug: $(stat -c %s "$debug") bytes, build ID $id"
}
