"""Edits a model might write, made from this repository's own history, and how
`tavrel-tool apply-edit` and an exact-match-only baseline apply them.

Each hunk of `git log -p` gives one edit: the file before the commit is the
text, the hunk's removed lines with a few lines of context (as many as make
them occur once in the file) are old_text, the same context around the added
lines is new_text, and the file with that hunk alone applied is what must come
out. Drift is then injected into old_text as models get it wrong: the
indentation shifted (tabs turned into spaces; new_text shifted alike, since a
model writes both from the same misreading), trailing spaces, a word of an
inner line slightly misspelt. The edits are made here at bench time from the
clone, so no copy of them is kept.

The edits depend on the history, so a run is repeated exactly by naming the
commit whose history to take (the default is HEAD).

Usage: edit_matcher_history.py <repository> <tavrel-tool> [edits] [seed] [commit]
"""
import json
import random
import re
import subprocess
import sys
import threading
import time

MAX_OLD_LINES = 60
MAX_FILE_BYTES = 300_000
MAX_EXTRA_CONTEXT = 8
WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]{3,}")
HUNK = re.compile(r"^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@")


def git(repo, *args, data=None):
    return subprocess.run(["git", "-C", repo, *args], input=data, capture_output=True, check=True).stdout


def history_hunks(repo, rev):
    """(commit, path, ops) for every hunk of a modified text file; ops are
    (' ' | '-' | '+', line with its LF) in the order of the hunk, and the
    before-file line (0-based) where the hunk starts."""
    log = git(repo, "log", "-p", "--no-merges", "--no-renames", "--no-color", "--no-ext-diff", "-U3",
              "--format=%x00commit %H", "--diff-filter=M", rev)
    hunks = []
    commit = path = None
    current = None
    for raw in log.split(b"\n"):
        line = raw.decode("utf-8", errors="surrogateescape")
        if line.startswith("\0commit "):
            commit, path, current = line.split()[1], None, None
        elif line.startswith("diff --git "):
            path, current = None, None
        elif line.startswith("+++ b/"):
            path = line[len("+++ b/"):]
        elif line.startswith("@@") and path:
            m = HUNK.match(line)
            current = {"commit": commit, "path": path, "start": max(int(m.group(1)) - 1, 0), "ops": [], "bad": False}
            if m.group(2) == "0":
                current["start"] = int(m.group(1))  # a hunk that only adds: the lines go after line N
            hunks.append(current)
        elif current is not None and line[:1] in (" ", "-", "+"):
            current["ops"].append((line[0], line[1:] + "\n"))
        elif current is not None and line.startswith("\\"):
            current["bad"] = True  # "\ No newline at end of file": the last line's end is not known here
        elif current is not None and line == "":
            pass
        else:
            current = None
    return [h for h in hunks if not h["bad"] and any(op != " " for op, _ in h["ops"])]


def fetch_blobs(repo, names):
    """The contents of `commit^:path` names in one `git cat-file --batch`."""
    out = git(repo, "cat-file", "--batch", data="".join(n + "\n" for n in names).encode())
    blobs, i = {}, 0
    for name in names:
        header_end = out.index(b"\n", i)
        header = out[i:header_end].split()
        if header[-1] == b"missing":
            i = header_end + 1
            continue
        size = int(header[2])
        blobs[name] = out[header_end + 1:header_end + 1 + size]
        i = header_end + 1 + size + 1
    return blobs


def occurrences(text, needle):
    count, at = 0, text.find(needle)
    while at != -1 and count < 2:
        count += 1
        at = text.find(needle, at + 1)
    return count


def has_inner_word(lines):
    return len(lines) >= 3 and any(WORD.search(line) for line in lines[1:-1])


def lf_lines(text):
    """The lines of a text cut at LF only, each with its LF (str.splitlines
    also cuts at form feeds and U+2028, which git does not)."""
    return re.findall(r"[^\n]*\n|[^\n]+$", text)


def make_edit(hunk, before, rng):
    """old_text, new_text, expected of one hunk, or None when no context up to
    a few lines more makes old_text occur once."""
    lines = lf_lines(before)
    ops = hunk["ops"]
    first = next(i for i, (op, _) in enumerate(ops) if op != " ")
    last = max(i for i, (op, _) in enumerate(ops) if op != " ")
    core_start = hunk["start"] + sum(1 for op, _ in ops[:first] if op != "+")
    core_old = [text for op, text in ops[first:last + 1] if op != "+"]
    core_new = [text for op, text in ops[first:last + 1] if op != "-"]
    if lines[core_start:core_start + len(core_old)] != core_old:
        return None  # the hunk does not sit where its header says (should not happen)
    core_end = core_start + len(core_old)
    top = bottom = rng.choice((1, 2, 3))
    for extra in range(MAX_EXTRA_CONTEXT * 2 + 1):
        lo, hi = max(0, core_start - top), min(len(lines), core_end + bottom)
        old_lines = lines[lo:hi]
        old_text = "".join(old_lines)
        if old_text and len(old_lines) <= MAX_OLD_LINES and has_inner_word(old_lines) \
                and occurrences(before, old_text) == 1:
            new_lines = lines[lo:core_start] + core_new + lines[core_end:hi]
            expected = "".join(lines[:core_start] + core_new + lines[core_end:])
            return {"old": old_lines, "new": new_lines, "expected": expected, "first_line": lo + 1}
        if lo == 0 and hi == len(lines):
            return None
        if extra % 2 == 0:
            bottom += 1
        else:
            top += 1
    return None


# --- drift -----------------------------------------------------------------


def indentation(line):
    return line[:len(line) - len(line.lstrip(" \t"))]


def body_end(line):
    body = line.rstrip("\r\n")
    return body, line[len(body):]


def drift_indentation(old, new, rng):
    """The same shift of indentation in old_text and new_text, as a model
    writes both from one misreading."""
    lines = [l for l in old + new if l.strip()]
    if any(indentation(l).startswith("\t") for l in lines):
        def shift(l):
            ind = indentation(l)
            return ind.replace("\t", "    ") + l[len(ind):]
        kind = "tabs to spaces"
    else:
        least = min(len(indentation(l)) for l in lines)
        amount = rng.choice((2, 4))
        if least >= amount and rng.random() < 0.5:
            def shift(l):
                return l[amount:]
            kind = f"-{amount} spaces"
        else:
            def shift(l):
                return " " * amount + l
            kind = f"+{amount} spaces"
    return [shift(l) if l.strip() else l for l in old], [shift(l) if l.strip() else l for l in new], kind


def drift_trailing(old, rng):
    out, touched = [], False
    for i, line in enumerate(old):
        body, end = body_end(line)
        if rng.random() < 0.5 or (i == len(old) - 1 and not touched):
            body += rng.choice((" ", "  ", "   ", "\t"))
            touched = True
        out.append(body + end)
    return out


def misspell(word, rng):
    i = rng.randrange(1, len(word) - 1)
    how = rng.choice(("drop", "double", "swap", "plural"))
    if how == "drop":
        return word[:i] + word[i + 1:]
    if how == "double":
        return word[:i] + word[i] + word[i:]
    if how == "swap" and word[i] != word[i + 1]:
        return word[:i] + word[i + 1] + word[i] + word[i + 2:]
    return word + "s"


def drift_reword(old, rng, anchors=False):
    """One word of one line slightly misspelt: an inner line, or with `anchors`
    the first or last line (which the fuzzy level keeps exact on purpose)."""
    indices = [0, len(old) - 1] if anchors else list(range(1, len(old) - 1))
    indices = [i for i in indices if WORD.search(old[i])]
    if not indices:
        return None
    i = rng.choice(indices)
    words = list(WORD.finditer(old[i]))
    m = rng.choice(words)
    out = list(old)
    out[i] = old[i][:m.start()] + misspell(m.group(0), rng) + old[i][m.end():]
    return out


DRIFTS = ("indentation", "trailing spaces", "reworded line", "all three")


def drifted(edit, drift, rng):
    old, new = list(edit["old"]), list(edit["new"])
    if drift in ("indentation", "all three"):
        old, new, _ = drift_indentation(old, new, rng)
    if drift in ("trailing spaces", "all three"):
        old = drift_trailing(old, rng)
    if drift in ("reworded line", "all three"):
        old = drift_reword(old, rng)
    if drift == "reworded first or last line":
        old = drift_reword(old, rng, anchors=True)
    if old is None:
        return None
    return "".join(old), "".join(new)


# --- running ---------------------------------------------------------------


def run_tool(tool, requests):
    proc = subprocess.Popen([tool, "apply-edit"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def feed():
        for r in requests:
            proc.stdin.write((json.dumps(r) + "\n").encode())
        proc.stdin.close()

    writer = threading.Thread(target=feed)
    started = time.monotonic()
    writer.start()
    answers = [json.loads(line) for line in proc.stdout]
    elapsed = time.monotonic() - started
    writer.join()
    if proc.wait() != 0 or len(answers) != len(requests):
        sys.exit(f"tavrel-tool apply-edit ended early ({len(answers)} answers to {len(requests)} edits)")
    return answers, elapsed


def exact_only(text, old_text, new_text):
    if occurrences(text, old_text) != 1:
        return {"error": "not found exactly once"}
    return {"text": text.replace(old_text, new_text, 1)}


def outcome(answer, expected):
    if "text" not in answer:
        return "refused"
    return "correct" if answer["text"] == expected else "wrong"


def main():
    repo, tool = sys.argv[1], sys.argv[2]
    wanted = int(sys.argv[3]) if len(sys.argv) > 3 else 1200
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 45)
    rev = sys.argv[5] if len(sys.argv) > 5 else "HEAD"

    hunks = history_hunks(repo, rev)
    names = sorted({f"{h['commit']}^:{h['path']}" for h in hunks})
    blobs = fetch_blobs(repo, names)
    rng.shuffle(hunks)
    edits, skipped = [], {"not text": 0, "too large": 0, "no unique old_text": 0}
    for h in hunks:
        if len(edits) >= wanted:
            break
        blob = blobs.get(f"{h['commit']}^:{h['path']}")
        if blob is None or b"\0" in blob:
            skipped["not text"] += 1
            continue
        if len(blob) > MAX_FILE_BYTES:
            skipped["too large"] += 1
            continue
        try:
            before = blob.decode("utf-8")
        except UnicodeDecodeError:
            skipped["not text"] += 1
            continue
        if "\r" in before:
            skipped["not text"] += 1  # the hunks' lines are cut at LF only
            continue
        edit = make_edit(h, before, rng)
        if edit is None:
            skipped["no unique old_text"] += 1
            continue
        edit["text"] = before
        edits.append(edit)
    commit = git(repo, "rev-parse", "--short", rev).decode().strip()
    print(f"{len(hunks)} hunks in the history of {commit} in {repo}; {len(edits)} edits made "
          f"(skipped before reaching them: {', '.join(f'{v} {k}' for k, v in skipped.items())})")
    if len(edits) < wanted:
        print(f"warning: fewer edits than the {wanted} asked for")

    # Every edit with one kind of drift in turn, the same edits without drift,
    # and a share of them with a first or last line misspelt.
    runs = []  # (set, request, expected)
    for i, e in enumerate(edits):
        drift = DRIFTS[i % len(DRIFTS)]
        made = drifted(e, drift, rng)
        if made is None:
            continue
        runs.append((drift, {"text": e["text"], "old_text": made[0], "new_text": made[1]}, e["expected"]))
    for e in edits:
        runs.append(("no drift", {"text": e["text"], "old_text": "".join(e["old"]), "new_text": "".join(e["new"])},
                     e["expected"]))
    for e in edits[: len(edits) // 4]:
        made = drifted(e, "reworded first or last line", rng)
        if made:
            runs.append(("reworded first or last line",
                         {"text": e["text"], "old_text": made[0], "new_text": made[1]}, e["expected"]))

    answers, elapsed = run_tool(tool, [r for _, r, _ in runs])
    table = {}
    wrong_examples = []  # and refusals of drifted edits, to see why
    for (group, request, expected), answer in zip(runs, answers):
        row = table.setdefault(group, {"tavrel": {}, "exact only": {}})
        ours = outcome(answer, expected)
        base = outcome(exact_only(request["text"], request["old_text"], request["new_text"]), expected)
        row["tavrel"][ours] = row["tavrel"].get(ours, 0) + 1
        row["exact only"][base] = row["exact only"].get(base, 0) + 1
        if ours == "wrong" and len(wrong_examples) < 5 or \
                ours == "refused" and group in DRIFTS and len(wrong_examples) < 5:
            wrong_examples.append((group, request, expected, answer))

    def line(name, counts):
        n = sum(counts.values())
        c, w, r = (counts.get(k, 0) for k in ("correct", "wrong", "refused"))
        return f"  {name:<11}{n:>6}{c:>9}{100 * c / n:>8.2f} %{w:>7}{r:>9}{100 * r / n:>8.2f} %"

    print(f"\n{'':<2}{'matcher':<11}{'edits':>6}{'correct':>9}{'':>10}{'wrong':>7}{'refused':>9}")
    drifted_total = {"tavrel": {}, "exact only": {}}
    for group in (*DRIFTS, "no drift", "reworded first or last line"):
        if group not in table:
            continue
        print(group)
        for matcher in ("tavrel", "exact only"):
            print(line(matcher, table[group][matcher]))
            if group in DRIFTS:
                for k, v in table[group][matcher].items():
                    drifted_total[matcher][k] = drifted_total[matcher].get(k, 0) + v
    print("all drifted edits (the four kinds above)")
    for matcher in ("tavrel", "exact only"):
        print(line(matcher, drifted_total[matcher]))
    print(f"\n{len(runs)} edits through tavrel-tool apply-edit in {elapsed:.2f} s wall "
          f"({1000 * elapsed / len(runs):.2f} ms per edit, process start and JSON included)")
    for group, request, expected, answer in wrong_examples:
        if "error" in answer:
            print(f"\nrefused ({group}): {answer['error'].splitlines()[0]}")
        else:
            print(f"\napplied wrongly ({group}):\nold_text:\n{request['old_text']}\nnew_text:\n{request['new_text']}")
    ours_total = drifted_total["tavrel"]
    n = sum(ours_total.values())
    ok = n >= 1000 and ours_total.get("correct", 0) >= 0.99 * n and not ours_total.get("wrong") \
        and not table.get("no drift", {}).get("tavrel", {}).get("wrong")
    print("\ngoals (>= 1,000 drifted edits, >= 99 % correct, none wrong):", "met" if ok else "NOT met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
