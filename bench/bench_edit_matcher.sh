#!/usr/bin/env bash
# The edit matcher on edits made from this clone's own git history with drift
# injected into old_text (edit_matcher_history.py), beside an exact-match-only
# baseline in the same run: applied correctly, applied wrongly, refused.
# Usage: bench/bench_edit_matcher.sh <release build folder> [edits] [seed] [commit]
set -euo pipefail
build="${1:?usage: bench/bench_edit_matcher.sh <release build folder> [edits] [seed] [commit]}"
edits="${2:-1200}"
seed="${3:-45}"
commit="${4:-HEAD}"
here="$(cd "$(dirname "$0")" && pwd)"
cmake --build "$build" --target tavrel-tool >/dev/null
/usr/bin/python3 "$here/edit_matcher_history.py" "$(cd "$here/.." && pwd)" "$build/bin/tavrel-tool" "$edits" "$seed" "$commit"
