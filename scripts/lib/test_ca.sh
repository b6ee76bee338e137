# shellcheck shell=bash
# fendrel_make_test_ca DIR NAME SERVER_IP [SUBJECT_ALT_NAMES]: a throw-away
# CA named NAME (DIR/ca.pem) and a server certificate for SERVER_IP signed
# by it (DIR/server.pem, DIR/server.key), valid for two days. For the
# benchmarks' local TLS sinks; never for anything a user reaches.
fendrel_make_test_ca() {
  local dir=$1 name=$2 ip=$3 alt=${4:-IP:$3}
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -subj "/CN=$name" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=$ip" 2>/dev/null
  printf '%s\n' "subjectAltName=$alt" "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" >"$dir/server.ext"
  openssl x509 -req -days 2 -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
}
