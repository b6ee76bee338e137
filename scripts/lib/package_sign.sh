# shellcheck shell=bash
# Signing a release with the distributor's OpenPGP key (sourced by
# scripts/release.sh, --sign-key KEY).
#
# KEY is a key id or fingerprint of a secret key in the caller's GnuPG
# keyring (GNUPGHOME as usual); gpg-agent asks for its passphrase, if it has
# one. Every signature is made by gpg with that key:
#   - SHA256SUMS.asc, an armored detached signature of SHA256SUMS;
#   - each .rpm's header signature (rpmsign --addsign), which rpm -K, dnf,
#     yum and zypper check;
#   - the apt repository's InRelease (clear-signed Release) and Release.gpg
#     (detached), and the rpm repositories' repomd.xml.asc
#     (scripts/lib/package_repo.sh).
# The public key goes beside them as KEY.asc (armored) and KEY.gpg (a
# binary keyring, what apt's signed-by= takes).
#
# Every function but sign_resolve_key takes the key's fingerprint (what
# sign_resolve_key prints) as its first argument, FINGERPRINT.

# Prints the fingerprint of KEY's secret key; stops the release before
# anything is built when the keyring has none.
sign_resolve_key() {  # KEY
  local fingerprint
  command -v gpg >/dev/null 2>&1 || die "--sign-key needs gpg (Debian's gnupg)"
  fingerprint=$(gpg --batch --with-colons --list-secret-keys -- "$1" 2>/dev/null |
    awk -F: '$1 == "fpr" { print $10; exit }')
  [[ -n $fingerprint ]] ||
    die "no secret key $1 in the GnuPG keyring${GNUPGHOME:+ $GNUPGHOME} (--sign-key takes a key id or fingerprint of gpg --list-secret-keys)"
  echo "$fingerprint"
}

# gpg with the release's key, without a terminal of its own.
sign_gpg() {  # FINGERPRINT GPG_ARGUMENT...
  gpg --batch --yes --no-tty --local-user "$1" "${@:2}"
}

# FILE.asc: an armored detached signature of FILE.
sign_detached_armored() {  # FINGERPRINT FILE
  sign_gpg "$1" --armor --detach-sign --output "$2.asc" "$2" ||
    die "gpg could not sign $2 with $1"
}

# The header signature of each RPM (in place); rpmsign's log goes into
# LOG_DIR.
sign_rpms() {  # FINGERPRINT LOG_DIR RPM...
  local sign_key=$1 rpm_file log="$2/rpmsign.log"
  for rpm_file in "${@:3}"; do
    if ! rpmsign --addsign --define "_gpg_name $sign_key" --define '__gpg /usr/bin/gpg' \
        "$rpm_file" >"$log" 2>&1; then
      die_with_log "$log" "rpmsign could not sign $rpm_file"
    fi
  done
}

# The apt repository's Release signed twice over, as apt reads either:
# InRelease (clear-signed) and Release.gpg (detached, armored).
sign_apt_release() {  # FINGERPRINT RELEASE_FILE
  local dir=${2%/*}
  sign_gpg "$1" --clearsign --output "$dir/InRelease" "$2" || die "gpg could not sign $2"
  sign_gpg "$1" --armor --detach-sign --output "$dir/Release.gpg" "$2" || die "gpg could not sign $2"
}

# KEY.asc and KEY.gpg in DIR: the public key, armored and as a keyring.
sign_export_key() {  # FINGERPRINT DIR
  local sign_key=$1 dir=$2
  if ! { gpg --batch --armor --export "$sign_key" >"$dir/KEY.asc" && gpg --batch --export "$sign_key" >"$dir/KEY.gpg"; }; then
    die "gpg could not export the public key $sign_key"
  fi
  [[ -s $dir/KEY.gpg ]] || die "gpg exported no public key for $sign_key"
}
