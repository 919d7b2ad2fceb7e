#!/usr/bin/env bash
# Fetches the tree-sitter runtime's C source and the grammars the repository
# map parses with, from npm (pinned versions, SHA-256 of each tarball
# checked), into <build>/tree-sitter-npm/<package>/. A second run finds the
# unpacked packages and fetches nothing.
#
# The runtime comes from the npm package `tree-sitter` (its vendored C
# library), not from Debian's libtree-sitter-dev 0.20.7: that one loads
# grammars of ABI 13-14 only, and the current python, javascript, c, rust
# and go grammars are ABI 15.
set -euo pipefail

# name version sha256 (of the tarball npm pack gives)
PACKAGES="
tree-sitter 0.25.1 07aeba8dd71630e7e72b2d4ca3bd2680c3471824100cc5ebff44e78a6ed0b6d3
tree-sitter-python 0.25.0 63b76b3fa8181fd79eaad4abcdb21e2babcb504dbfc7710a89934fa456d26096
tree-sitter-javascript 0.25.0 6214ce23d03aba525ba8edd6ca7caf365c969f2c2dbfc353e376ca54507ffb92
tree-sitter-typescript 0.23.2 0fdf63c35930a75885145d75ee63cb879da2d49db9bfe454bd8e60b08ba778a1
tree-sitter-c 0.24.1 8e9ecd7687665d2fa1b3c07fbd1f4380b7d285850d6954629e2156e1b757451e
tree-sitter-cpp 0.23.4 615d152f70e7a6bed8f15a93c3c0c264c40dc71c1b6a1445646fff9439e776bc
tree-sitter-go 0.25.0 f7265544d6b297797dc3675c02b76fb182c177ce29fda10ac1f36e9ab33fd90e
tree-sitter-rust 0.24.0 4248da0b9ea40fec13ef010822e7b92a9d1ebdf74f6f2733539b1dbbb086c5bb
tree-sitter-java 0.23.5 6b6c1b62605f9d8bb80efd2ebe5951a87b182faafa3eeb67c460a667818551b6
"

build="${1:?usage: fetch-tree-sitter.sh <build dir>}"
root="$build/tree-sitter-npm"
source "$(dirname "$0")/npm-pack.sh"

echo "$PACKAGES" | while read -r name version sha; do
  [ -n "$name" ] || continue
  dir="$root/$name"
  stamp="$dir/.fetched-$version"
  # Fetched, and no file of it removed since (a build tree's clean removes
  # the sources the build declares).
  if [ -e "$stamp" ] && [ -e "$dir/.files" ]; then
    whole=1
    while read -r f; do [ -e "$dir/$f" ] || { whole=0; break; }; done <"$dir/.files"
    [ "$whole" = 1 ] && continue
  fi
  tmp="$(mktemp -d)"
  tarball="$(npm_pack_checked fetch-tree-sitter "$name" "$version" "$sha" "$tmp")" || { rm -rf "$tmp"; exit 1; }
  rm -rf "$dir"
  mkdir -p "$dir"
  # The prebuilt Node add-ons and WebAssembly builds are not used.
  tar -xzf "$tarball" -C "$dir" --strip-components=1 --no-same-owner --exclude='package/prebuilds' --exclude='*.wasm'
  rm -rf "$tmp"
  (cd "$dir" && find . -type f -printf '%P\n' >.files)
  touch "$stamp"
done
# The build's record that this ran (newer than the script).
touch "$root/.stamp"
