#!/usr/bin/env bash
# Installs the Debian packages of scripts/deps.txt (what builds and runs the
# server) that are not installed yet; with --tests, those of
# scripts/deps-test.txt (what the tests and benchmarks add) too. A second run
# finds nothing missing and does nothing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
lists=("$here/deps.txt")
case "${1:-}" in
  "") ;;
  --tests) lists+=("$here/deps-test.txt") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac
missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done < <(cat "${lists[@]}")

# Node may come from outside Debian on some images; a working npm is all we need.
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]+"${missing[@]}"}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "Installing missing packages: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=120 "${missing[@]}"
fi
