"""Answers matcher questions with Python's difflib, one JSON line in, one out.

Input lines: {"cmd": "opcodes" | "line_opcodes" | "ratio" | "ndiff", "a": ..., "b": ...}
(texts for opcodes and ratio, lists of lines otherwise). Ratios are written as
float.hex() so that the caller compares them bit for bit.
"""
import difflib
import json
import sys


def answer(q):
    cmd, a, b = q["cmd"], q["a"], q["b"]
    if cmd in ("opcodes", "line_opcodes"):
        return [list(op) for op in difflib.SequenceMatcher(None, a, b).get_opcodes()]
    if cmd == "ratio":
        return difflib.SequenceMatcher(None, a, b).ratio().hex()
    if cmd == "ndiff":
        return list(difflib.ndiff(a, b))
    raise ValueError(cmd)


def main():
    out = sys.stdout
    for line in sys.stdin:
        out.write(json.dumps(answer(json.loads(line))) + "\n")


if __name__ == "__main__":
    main()
