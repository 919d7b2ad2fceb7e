#!/usr/bin/env bash
# Token counting: our tokenizer against the npm package tiktoken (WebAssembly,
# under node), both counting cl100k tokens of the same 5 MB of text, in one run.
#   bash bench/bench_tokens.sh <release build folder>
# Times are wall-clock (the reference's too); on a busy machine the CPU time
# of the 1 MB case is printed beside it.
# Two texts, both built from the test corpus (tests/data/tokens/corpus):
#   mixed   code, prose, CJK, emoji, CRLF, digits, special-token spellings
#   stress  the same plus the corpus's runs of hundreds of spaces and letters,
#           which neither tokenizer meets often and both find slow
set -euo pipefail
build="$(cd "${1:?usage: bench_tokens.sh <release build folder>}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"

cmake --build "$build" --target bench_tokens >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
make_text() {  # <output> <files to leave out...>
  python3 - "$root/tests/data/tokens/corpus" "$@" <<'PY'
import os, sys
folder, out, skip = sys.argv[1], sys.argv[2], set(sys.argv[3:])
parts = [open(os.path.join(folder, f), encoding="utf-8", newline="").read()
         for f in sorted(os.listdir(folder)) if f not in skip]
target, chunks, size, i = 5 * 1000 * 1000, [], 0, 0
while size < target:
    p = parts[i % len(parts)]
    chunks.append(p); size += len(p.encode()); i += 1
open(out, "w", encoding="utf-8", newline="").write("".join(chunks))
PY
}
make_text "$work/mixed.txt" whitespace.txt letters.txt
make_text "$work/stress.txt"

TAVREL_BENCH_TEXT="$work/mixed.txt" "$build/bench/bench_tokens" --benchmark_out="$work/mixed.json" \
  --benchmark_out_format=json >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
# The library names a run "cl100k_5MB/min_time:2.000/real_time": the filter
# must allow what follows the name.
TAVREL_BENCH_TEXT="$work/stress.txt" "$build/bench/bench_tokens" --benchmark_filter="^cl100k_5MB(/|$)" \
  --benchmark_out="$work/stress.json" --benchmark_out_format=json >/dev/null 2>"$work/err" ||
  { cat "$work/err" >&2; exit 1; }
node "$here/tiktoken_reference.js" "$build/tiktoken-npm" "$work/mixed.txt" >"$work/ref-mixed.json"
node "$here/tiktoken_reference.js" "$build/tiktoken-npm" "$work/stress.txt" >"$work/ref-stress.json"

python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
def ours(name):
    return {b["name"].split("/")[0]: b for b in json.load(open(os.path.join(work, name + ".json")))["benchmarks"]}
def ref(name):
    return json.load(open(os.path.join(work, "ref-" + name + ".json")))
def mbs(b): return b["bytes_per_second"] / 1e6
for text in ("mixed", "stress"):
    o, r = ours(text), ref(text)
    c5 = o["cl100k_5MB"]
    print(f"[{text}] ours     cl100k 5 MB: {mbs(c5):7.1f} MB/s ({c5['real_time']:.0f} ms, {int(c5['tokens'])} tokens)")
    print(f"[{text}] tiktoken cl100k 5 MB: {r['mb_per_s']:7.1f} MB/s ({r['ms_per_run']:.0f} ms, {r['tokens']} tokens)")
    print(f"[{text}] speed-up {mbs(c5) / r['mb_per_s']:.1f}x (goal: at least 2x)")
    if int(c5["tokens"]) != r["tokens"]:
        print(f"[{text}] WARNING: the token counts differ")
o = ours("mixed")
c1 = o["cl100k_1MB"]
print(f"[mixed] ours cl100k, first 1 MB: {c1['real_time']:.1f} ms wall, {c1['cpu_time']:.1f} ms CPU (goal: under 50 ms)")
for name in ("o200k_5MB", "r50k_5MB"):
    print(f"[mixed] ours {name}: {mbs(o[name]):.1f} MB/s")
for name in ("pretokenize_cl100k_5MB", "pretokenize_o200k_5MB"):
    print(f"[mixed] pre-tokenizer alone, {name.split('_')[1]}: {mbs(o[name]):.1f} MB/s (CPU time)")
print(f"loading cl100k_base: {o['load_cl100k']['real_time']:.0f} ms (once per process)")
PY
