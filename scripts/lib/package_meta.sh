# shellcheck shell=bash
# Who the packages name and what they say (sourced by scripts/release.sh).
#
# The packager comes from release.sh's --maintainer 'Name <email>' and
# --homepage URL. Without them the release says what is missing and which
# default it takes: for the maintainer DEBFULLNAME and DEBEMAIL (Debian's
# packaging variables), else git's user.name and user.email; for the
# homepage the https URL of the git remote "origin", else none (the
# packages then have no Homepage / URL, which rpmlint reports).

# The packages' one-line summary and their description (paragraphs
# separated by an empty line), as the .deb, the RPM and the apt repository
# show them.
package_summary() {
  echo "upload one file to support and get an upload identifier"
}

package_description() {
  cat <<'DESCRIPTION'
fendrelupload uploads one file to the Azure Blob Storage container built
into it, as staged blocks committed by one block list, with a one-line
progress display, and prints a ten-character upload identifier to pass on
to the support desk that asked for the file.

The container URL with its shared access signature, which allows only
creating and writing blobs, is set when the program is built; there is
nothing to configure and nothing is stored. This package holds the fully
static executable, which needs no library of the system.
DESCRIPTION
}

# Sets package_maintainer and package_homepage, its results, from the
# options given (empty: not given), saying on stderr which default stands in.
resolve_packager() {  # MAINTAINER HOMEPAGE
  package_maintainer=$1
  package_homepage=$2
  if [[ -z $package_maintainer ]]; then
    local name email from
    if [[ -n ${DEBFULLNAME:-} && -n ${DEBEMAIL:-} ]]; then
      name=$DEBFULLNAME email=$DEBEMAIL from="DEBFULLNAME and DEBEMAIL"
    else
      name=$(git config user.name || true) email=$(git config user.email || true) from="git config user.name and user.email"
    fi
    [[ -n $name && -n $email ]] ||
      die "no --maintainer 'Name <email>' for the packages, and neither DEBFULLNAME/DEBEMAIL nor git's user.name/user.email to use instead"
    package_maintainer="$name <$email>"
    echo "release.sh: no --maintainer: the packages name \"$package_maintainer\" (from $from)" >&2
  fi
  [[ $package_maintainer =~ ^[^\<\>]+\ \<[^\<\>@\ ]+@[^\<\>@\ ]+\>$ ]] ||
    die "the maintainer must read 'Name <email>', not '$package_maintainer'"
  if [[ -z $package_homepage ]]; then
    local remote
    remote=$(git config remote.origin.url || true)
    if [[ $remote == https://* ]]; then
      # Without any user name or token the remote URL carries.
      package_homepage=$(sed 's#^https://[^/]*@#https://#; s#\.git$##' <<<"$remote")
      echo "release.sh: no --homepage: the packages name $package_homepage (the git remote origin)" >&2
    else
      echo "release.sh: no --homepage: the packages name no homepage (no https git remote origin to use)" >&2
    fi
  fi
  [[ -z $package_homepage || $package_homepage =~ ^https?://[^[:space:]]+$ ]] ||
    die "the homepage must be an http(s) URL, not '$package_homepage'"
}

# Sets repo_url, its result, the base URL the repositories are served from (release.sh's
# --repo-url: the folder holding apt/, rpm/ and KEY.asc), without a
# trailing slash; empty when not given, which it says on stderr.
resolve_repository_url() {  # URL
  repo_url=${1%/}
  if [[ -z $repo_url ]]; then
    echo "release.sh: no --repo-url: no fendrelupload.sources and fendrelupload.repo (the repositories are written all the same)" >&2
    return 0
  fi
  [[ $repo_url =~ ^https?://[^[:space:]]+$ ]] ||
    die "the repository URL must be an http(s) URL, not '$repo_url'"
}
