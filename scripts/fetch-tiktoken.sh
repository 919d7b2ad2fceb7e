#!/usr/bin/env bash
# Fetches OpenAI's published BPE encodings from the npm package `tiktoken`
# (pinned version, SHA-256 of the tarball checked) into a build tree:
#   <build>/tiktoken-npm/      the unpacked package (reference for benchmarks and fixtures)
#   <data dir>/tiktoken/       the encoding files and the model table the server loads
# A second run finds the unpacked package and fetches nothing.
set -euo pipefail

VERSION=1.0.22
SHA256=55c339e756fdb17604f7c7e3eb35d2bcbffe4d960e8096e50285d1cefa51dd90
ENCODINGS="r50k_base p50k_base p50k_edit cl100k_base o200k_base gpt2"

build="${1:?usage: fetch-tiktoken.sh <build dir> <data dir>}"
data="${2:?usage: fetch-tiktoken.sh <build dir> <data dir>}"
pkg="$build/tiktoken-npm"
stamp="$pkg/.fetched-$VERSION"
source "$(dirname "$0")/npm-pack.sh"

if [ ! -e "$stamp" ]; then
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  echo "fetch-tiktoken: fetching tiktoken@$VERSION from npm"
  tarball="$(npm_pack_checked fetch-tiktoken tiktoken "$VERSION" "$SHA256" "$tmp")"
  rm -rf "$pkg"
  mkdir -p "$pkg"
  tar -xzf "$tarball" -C "$pkg" --strip-components=1 --no-same-owner
  touch "$stamp"
fi

mkdir -p "$data/tiktoken"
for e in $ENCODINGS; do
  install -m 644 "$pkg/encoders/$e.json" "$data/tiktoken/$e.json"
done
install -m 644 "$pkg/model_to_encoding.json" "$data/tiktoken/model_to_encoding.json"
