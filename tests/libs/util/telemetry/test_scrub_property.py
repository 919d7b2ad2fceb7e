"""Property test: our scrubber (tavrel-tool scrub) gives the same text as
Python's re applying the same patterns in the same order, on a seeded corpus.
Usage: test_scrub_property.py <tavrel-tool> [seed] [lines]"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pii_corpus  # noqa: E402
import pii_reference  # noqa: E402


# Long texts where the patterns backtrack most (kept short enough for Python).
LONG_TEXTS = [
    " " * 3000 + "x", " " * 2000 + "::1", "::" + " " * 2000 + "1::2", "a::b " * 300,
    ":" * 999, "1:" * 700 + "::", "fe80::1 " * 200 + "::",
    "a." * 200, "a." * 200 + "com", "x" * 2000 + ".com" + "y" * 500, "www." * 150 + "uk",
    "a" * 2000 + "@b.com", "a!" * 800 + "@", "a@" * 800, "abc.def@" * 200,
    "/a" * 12 + "!", "/" + "a/" * 12, "/ab" * 300 + "/!",
    "C:" + "\\a" * 300 + "\\", "1" * 3000, "1 " * 1500, "\t" * 1000 + "12345",
]


def run_tool(tool, requests):
    stdin = "".join(json.dumps(q) + "\n" for q in requests)
    proc = subprocess.run([tool, "scrub"], input=stdin.encode(), capture_output=True, check=True)
    answers = [json.loads(l) for l in proc.stdout.decode().splitlines()]
    assert len(answers) == len(requests), (len(answers), len(requests))
    return answers


def main():
    tool = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 20261215
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
    lines = pii_corpus.corpus(seed, count) + LONG_TEXTS
    failures = []

    # The whole chain, as telemetry applies it.
    for text, answer in zip(lines, run_tool(tool, [{"text": t} for t in lines])):
        expected = pii_reference.clean_pii_from_str(text)
        if answer.get("text") != expected:
            failures.append(("all", text, expected, answer))

    # Each pattern alone, so that one pattern's replacements do not hide
    # another's differences.
    for key, placeholder, regex in pii_reference.PATTERNS:
        answers = run_tool(tool, [{"text": t, "only": key} for t in lines])
        for text, answer in zip(lines, answers):
            expected = regex.sub(placeholder, text)
            if answer.get("text") != expected:
                failures.append((key, text, expected, answer))

    for key, text, expected, answer in failures[:15]:
        print(f"[{key}] input:    {text!r}\n        expected: {expected!r}\n        got:      {answer!r}")
    print(f"{len(lines)} lines, {len(failures)} differences")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
