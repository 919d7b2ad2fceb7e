#!/usr/bin/env bash
# Fetches the libraries the page of `tavrel --web` loads, from npm (pinned
# versions, SHA-256 of each tarball checked), into a build tree:
#   <build>/web-npm/<package>/   the unpacked packages
#   <lib dir>/                   the files the page loads
# A second run finds the unpacked packages and fetches nothing.
set -euo pipefail

# name version sha256 (of the tarball npm pack gives)
PACKAGES="
marked 18.4.1 1fff39e398ee8031cdb36acf7e9573885641553c69ffc60e40fc100924aeaad0
dompurify 3.3.1 fe47db59b99207e86310d6cddde32e3c04d5037b6e493dd0eb0a87a428c370d8
@highlightjs/cdn-assets 11.11.1 28a06bf6ebcc2218c6e842bdb4f1c8353508a8cada59e85110f91892f5726195
"

build="${1:?usage: fetch-web-libs.sh <build dir> <lib dir>}"
lib="${2:?usage: fetch-web-libs.sh <build dir> <lib dir>}"
root="$build/web-npm"
source "$(dirname "$0")/npm-pack.sh"

echo "$PACKAGES" | while read -r name version sha; do
  [ -n "$name" ] || continue
  dir="$root/${name//\//_}"
  stamp="$dir/.fetched-$version"
  [ -e "$stamp" ] && continue
  tmp="$(mktemp -d)"
  tarball="$(npm_pack_checked fetch-web-libs "$name" "$version" "$sha" "$tmp")" || { rm -rf "$tmp"; exit 1; }
  rm -rf "$dir"
  mkdir -p "$dir"
  tar -xzf "$tarball" -C "$dir" --strip-components=1 --no-same-owner
  rm -rf "$tmp"
  touch "$stamp"
done

mkdir -p "$lib"
install -m 644 "$root/marked/lib/marked.esm.js" "$lib/marked.js"
install -m 644 "$root/dompurify/dist/purify.es.mjs" "$lib/purify.js"
install -m 644 "$root/@highlightjs_cdn-assets/es/highlight.min.js" "$lib/highlight.js"
install -m 644 "$root/@highlightjs_cdn-assets/styles/github.min.css" "$lib/highlight-light.css"
install -m 644 "$root/@highlightjs_cdn-assets/styles/github-dark.min.css" "$lib/highlight-dark.css"
