# Sourced by the fetch scripts: one package from the npm registry, its
# tarball's SHA-256 checked against the pinned one before anything unpacks it.
#   npm_pack_checked WHO NAME VERSION SHA256 DIR
# packs NAME@VERSION into DIR (a temporary folder of the caller's) and prints
# the tarball's path; without npm, without a tarball or on a mismatch it says
# so on standard error, naming WHO, and fails.
npm_pack_checked() {
  local who="$1" name="$2" version="$3" sha="$4" dir="$5"
  command -v npm >/dev/null || { echo "$who: npm is needed to fetch $name@$version" >&2; return 1; }
  rm -f "$dir"/*.tgz
  (cd "$dir" && npm pack --silent "$name@$version" >/dev/null) || return 1
  local tarball actual
  tarball="$(ls "$dir"/*.tgz 2>/dev/null | head -1)"
  [ -f "$tarball" ] || { echo "$who: npm pack gave no tarball for $name@$version" >&2; return 1; }
  actual="$(sha256sum "$tarball" | cut -d' ' -f1)"
  if [ "$actual" != "$sha" ]; then
    echo "$who: SHA-256 mismatch for $name@$version: expected $sha, got $actual" >&2
    return 1
  fi
  echo "$tarball"
}
