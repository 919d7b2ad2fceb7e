"""Inputs and CPython reference figures for bench_diff.sh.

  gen <dir>            writes the seeded inputs (texts.json, pairs.json, ndiff.json)
  time <dir>           times difflib on them; prints JSON {name: seconds per run}
  check <dir> <ours>   compares our answers (written by the C++ bench) with difflib's
"""
import difflib
import json
import os
import random
import sys
import time

WORDS = ("self value result items index count name data node text line path file edit range start end "
         "return if else for while in not and or def class import from None True False len print").split()


def source_line(rng):
    indent = "    " * rng.randint(0, 3)
    kind = rng.random()
    if kind < 0.1:
        return ""
    if kind < 0.2:
        return indent + "return " + rng.choice(WORDS)
    words = [rng.choice(WORDS) for _ in range(rng.randint(2, 8))]
    return indent + words[0] + " = " + "(".join(words[1:2]) + ", ".join(words[2:]) + ("):" if rng.random() < 0.3 else ")")


def change_line(rng, line):
    chars = list(line)
    for _ in range(rng.randint(1, 4)):
        at = rng.randint(0, len(chars))
        op = rng.random()
        if op < 0.4 and at < len(chars):
            del chars[at:at + rng.randint(1, 3)]
        elif op < 0.7:
            chars[at:at] = rng.choice(WORDS)
        else:
            chars[at:at + 2] = "_x"
    return "".join(chars)


def source_file(rng, n_lines):
    return [source_line(rng) for _ in range(n_lines)]


def changed_copy(rng, lines, share):
    out = []
    for line in lines:
        r = rng.random()
        if r < share * 0.7:
            out.append(change_line(rng, line))
        elif r < share * 0.85:
            out.append(line)
            out.append(source_line(rng))
        elif r < share:
            continue
        else:
            out.append(line)
    return out


def text_of_size(rng, size):
    lines = []
    while sum(len(l) + 1 for l in lines) < size:
        lines.append(source_line(rng))
    return "\n".join(lines)[:size]


def gen(d):
    rng = random.Random(4242)
    a = text_of_size(rng, 20_000)
    b = "\n".join(changed_copy(rng, a.split("\n"), 0.05))[:20_000]
    with open(os.path.join(d, "texts.json"), "w") as f:
        json.dump({"a": a, "b": b}, f)
    pairs = []
    for _ in range(10_000):
        line = source_line(rng)
        other = change_line(rng, line) if rng.random() < 0.7 else source_line(rng)
        pairs.append([line, other])
    with open(os.path.join(d, "pairs.json"), "w") as f:
        json.dump(pairs, f)
    old = [l + "\n" for l in source_file(rng, 2000)]
    new = [l if l.endswith("\n") else l + "\n" for l in changed_copy(rng, old, 0.05)]
    new = [l.rstrip("\n") + "\n" for l in new]
    with open(os.path.join(d, "ndiff.json"), "w") as f:
        json.dump({"a": old, "b": new}, f)


def load(d):
    with open(os.path.join(d, "texts.json")) as f:
        texts = json.load(f)
    with open(os.path.join(d, "pairs.json")) as f:
        pairs = json.load(f)
    with open(os.path.join(d, "ndiff.json")) as f:
        nd = json.load(f)
    return texts, pairs, nd


def answers(d):
    texts, pairs, nd = load(d)
    return {
        "opcodes": [list(op) for op in difflib.SequenceMatcher(None, texts["a"], texts["b"]).get_opcodes()],
        "ratios": [difflib.SequenceMatcher(None, a, b).ratio().hex() for a, b in pairs],
        "ndiff": list(difflib.ndiff(nd["a"], nd["b"])),
    }


def best_of(fn, min_seconds=2.0, min_runs=3):
    # Processor time, not wall time: the machine may be busy with other work.
    times = []
    start = time.perf_counter()
    while len(times) < min_runs or time.perf_counter() - start < min_seconds:
        t0 = time.process_time()
        fn()
        times.append(time.process_time() - t0)
    return min(times)


def time_reference(d):
    texts, pairs, nd = load(d)
    sm = difflib.SequenceMatcher
    return {
        "opcodes_20k": best_of(lambda: sm(None, texts["a"], texts["b"]).get_opcodes()),
        "ratio_10k_pairs": best_of(lambda: [sm(None, a, b).ratio() for a, b in pairs]),
        "ndiff_2000_lines": best_of(lambda: list(difflib.ndiff(nd["a"], nd["b"]))),
    }


def main():
    cmd, d = sys.argv[1], sys.argv[2]
    if cmd == "gen":
        gen(d)
    elif cmd == "time":
        print(json.dumps(time_reference(d)))
    elif cmd == "check":
        with open(sys.argv[3]) as f:
            ours = json.load(f)
        ref = answers(d)
        # Ratios travel as hex texts whose spelling differs between C and Python.
        for side in (ref, ours):
            side["ratios"] = [float.fromhex(x) for x in side.get("ratios", [])]
        bad = [k for k in ref if ref[k] != ours.get(k)]
        if bad:
            print("answers differ from difflib: " + ", ".join(bad))
            sys.exit(1)
        print("answers equal difflib's on all three inputs")
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
