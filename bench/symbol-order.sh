#!/usr/bin/env bash
# The symbol ordering of the static executable (cmake/static.cmake): which
# functions an upload runs, for lld to lay out first and together.
#
#   bench/symbol-order.sh PROGRAM [OUT]
#
# PROGRAM is an unstripped static executable (build-release/x86_64/fendrelupload);
# OUT defaults to cmake/static-symbol-order.txt. Starts the sink of
# `bench/run.sh --serve-only` and runs PROGRAM under callgrind (valgrind) for
# the uploads whose code matters most first: 300 MiB over HTTPS/1.1 (4 MiB
# blocks, 4 in flight), 1 KiB over HTTPS/1.1, 40 MiB over HTTP/2 and 1 KiB
# over plain HTTP. The names come out in that order, each once, followed by
# the C library's CPU-specific variants of the functions among them. Takes a few
# minutes; rerun it when the code an upload runs has changed much (a stale
# list still links, it only keeps less of the code together).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[[ $# -ge 1 && $# -le 2 ]] || { sed -n '2,15p' "$0" >&2; exit 2; }
program=$(realpath -- "$1")
out=$(realpath -m -- "${2:-$root/cmake/static-symbol-order.txt}")
command -v valgrind >/dev/null || { echo "symbol-order.sh: valgrind is missing (apt-get install valgrind)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fendrel-symbol-order-XXXXXX")
serve_pid=""
cleanup() {
  # The sink ends by the signal, so its status is not this script's: the
  # folder must go whatever it says.
  if [[ -n $serve_pid ]]; then
    if kill "$serve_pid" 2>/dev/null; then wait "$serve_pid" 2>/dev/null || true; fi
  fi
  rm -rf -- "$work"
}
trap cleanup EXIT

"$root/bench/run.sh" --serve-only --no-micro --endpoints "http https-h1 https-h2" --program "$program" \
  >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
for _ in $(seq 300); do
  grep -q '^(Ctrl-C' "$work/serve.out" && break
  kill -0 "$serve_pid" 2>/dev/null || { cat "$work/serve.err" >&2; exit 1; }
  sleep 0.1
done
export SSL_CERT_FILE
SSL_CERT_FILE=$(sed -n 's/^SSL_CERT_FILE=//p' "$work/serve.out")
url_of() { sed -n "s/^$1: //p" "$work/serve.out"; }

make_file() {  # NAME BYTES
  { openssl enc -aes-128-ctr -pass pass:fendrel-order -pbkdf2 -nosalt </dev/zero 2>/dev/null || true; } |
    head -c "$2" >"$work/$1"
}
make_file big 314572800
make_file mid 41943040
make_file small 1024

n=0
run() {  # ENDPOINT FILE
  n=$((n + 1))
  echo "== callgrind: $2 to $1" >&2
  # A name relative to the current folder, as users give it (the program
  # then looks at its environment for the path).
  (cd "$work" && valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/cg.$n" \
    "$program" --url "$(url_of "$1")" "$2") >"$work/run.$n.log" 2>&1 ||
    { tail -n 20 "$work/run.$n.log" >&2; exit 1; }
}
run https-h1 big
run https-h1 small
run https-h2 mid
run http small
python3 "$root/bench/benchtool.py" callgrind-functions "$program" "$work"/cg.{1,2,3,4} >"$out.tmp"
mv -f "$out.tmp" "$out"
echo "$out: $(wc -l <"$out") symbols" >&2
