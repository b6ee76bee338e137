#!/usr/bin/env bash
# Who the release packages name (scripts/lib/package_meta.sh,
# resolve_packager): the options as given, and without them the default
# taken, said on stderr, for a table of cases in a scratch git repository.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# Only the scratch repository's git settings count.
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1

work=$(mktemp -d "${TMPDIR:-/tmp}/fendrel-packager-XXXXXX")
trap 'rm -rf -- "$work"' EXIT
git init -q "$work/repo"
cd "$work/repo" || exit 1
git config user.name "Git Person"
git config user.email "git.person@example.org"

failures=0
# check NAME MAINTAINER HOMEPAGE ENV... -- WANT_MAINTAINER WANT_HOMEPAGE WANT_STDERR_TEXT
# (WANT_MAINTAINER "refused": the call stops.)
check() {
  local name=$1 maintainer=$2 homepage=$3; shift 3
  local env=()
  while [[ $1 != -- ]]; do env+=("$1"); shift; done
  shift
  local want_maintainer=$1 want_homepage=$2 want_text=$3
  local result status err
  # shellcheck disable=SC2016  # the script bash -c runs, with its own arguments
  result=$(env -u DEBFULLNAME -u DEBEMAIL "${env[@]}" bash -c '
      source "$1/scripts/lib/package_meta.sh"
      die() { echo "release.sh: $*" >&2; exit 1; }
      resolve_packager "$2" "$3"
      printf "%s|%s" "$package_maintainer" "$package_homepage"' _ "$root" "$maintainer" "$homepage" 2>"$work/err") &&
    status=0 || status=$?
  err=$(cat "$work/err")
  local problems=()
  if [[ $want_maintainer == refused ]]; then
    [[ $status -ne 0 ]] || problems+=("accepted, expected refused")
  else
    [[ $status -eq 0 ]] || problems+=("refused")
    [[ $result == "$want_maintainer|$want_homepage" ]] || problems+=("got \"$result\"")
  fi
  [[ $err == *"$want_text"* ]] || problems+=("no \"$want_text\" on stderr")
  [[ $err != *secret-token* && $result != *secret-token* ]] || problems+=("the remote's token is shown")
  if [[ ${#problems[@]} -eq 0 ]]; then
    echo "ok   $name"
  else
    printf 'FAIL %s: %s\n--- stderr:\n%s\n' "$name" "${problems[*]}" "$err"
    failures=$((failures + 1))
  fi
}

check "both options" "Support Team <support@example.com>" https://example.com/up -- \
  "Support Team <support@example.com>" https://example.com/up ""
check "no --homepage and no remote: none, said so" "Support Team <support@example.com>" "" -- \
  "Support Team <support@example.com>" "" "no --homepage: the packages name no homepage"
check "no --maintainer: DEBFULLNAME and DEBEMAIL" "" https://example.com/up DEBFULLNAME="Deb Person" DEBEMAIL=deb@example.net -- \
  "Deb Person <deb@example.net>" https://example.com/up "no --maintainer: the packages name \"Deb Person <deb@example.net>\" (from DEBFULLNAME and DEBEMAIL)"
check "no --maintainer: git's user" "" https://example.com/up -- \
  "Git Person <git.person@example.org>" https://example.com/up "(from git config user.name and user.email)"
check "a maintainer without an address" "Support Team" https://example.com/up -- refused "" "must read 'Name <email>'"
check "a homepage that is no URL" "Support Team <support@example.com>" "example.com" -- refused "" "must be an http(s) URL"
git remote add origin "https://user:secret-token@git.example.com/team/fendrelupload.git"
check "no --homepage: the https remote, without its credentials" "Support Team <support@example.com>" "" -- \
  "Support Team <support@example.com>" https://git.example.com/team/fendrelupload "(the git remote origin)"
git config --unset user.name
check "no --maintainer and nothing to take it from" "" https://example.com/up -- refused "" "no --maintainer"

[[ $failures -eq 0 ]] || { echo "$failures case(s) failed"; exit 1; }
