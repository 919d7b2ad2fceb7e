#!/usr/bin/env bash
# Fetches the MCP servers of others that the end-to-end tests run against, from
# npm, into <build>/mcp-npm/: the server's tarball is pinned and its SHA-256
# checked (as the page's libraries are), and its dependencies are installed
# from the lockfile beside this script (every package pinned by version and
# integrity hash). A second run finds the stamp and fetches nothing. Prints
# the folder.
set -euo pipefail

# name version sha256 (of the tarball npm pack gives); the same versions are in mcp-servers/package.json
SERVERS="
@modelcontextprotocol/server-everything 2026.8.31 c293b5e0ed41ed1eaba712e55929846eec78315475ce5751bdc3f8671e5383d6
@modelcontextprotocol/server-filesystem 2026.8.31 a239da270c403c42eb03e1ca7cca07c858085819797b74856ddbb91b50491b1a
"

build="$(cd "${1:?usage: fetch-mcp-servers.sh <build dir>}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/npm-pack.sh"
root="$build/mcp-npm"
stamp="$root/.fetched-$(cat "$0" "$here/mcp-servers/package-lock.json" | sha256sum | cut -c1-16)"
if [ ! -e "$stamp" ]; then
  command -v npm >/dev/null || { echo "fetch-mcp-servers: npm is needed to fetch the MCP test servers" >&2; exit 1; }
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  while read -r name version sha; do
    [ -n "$name" ] || continue
    npm_pack_checked fetch-mcp-servers "$name" "$version" "$sha" "$tmp" >/dev/null
  done <<<"$SERVERS"
  rm -rf "$root"
  mkdir -p "$root"
  cp "$here/mcp-servers/package.json" "$here/mcp-servers/package-lock.json" "$root/"
  (cd "$root" && npm ci --omit=dev --ignore-scripts --no-audit --no-fund --silent >/dev/null)
  while read -r name version sha; do
    [ -n "$name" ] || continue
    installed="$(node -p "require('$root/node_modules/$name/package.json').version")"
    [ "$installed" = "$version" ] || { echo "fetch-mcp-servers: installed $name@$installed, expected $version" >&2; exit 1; }
  done <<<"$SERVERS"
  touch "$stamp"
fi
echo "$root"
