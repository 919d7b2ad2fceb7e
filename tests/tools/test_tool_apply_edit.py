"""tavrel-tool apply-edit answers each line with the edited text or the
matcher's refusal, and a malformed line with an error naming the field.
Usage: test_tool_apply_edit.py <tavrel-tool>"""
import json
import subprocess
import sys

CASES = [
    ({"text": "a\n  b\nc\n", "old_text": "b\n", "new_text": "B\n"}, {"text": "a\n  B\nc\n"}),
    ({"text": "a\r\n  b\r\n", "old_text": "b\nc\n", "new_text": "x\n"}, "old_text matches nothing in the file"),
    ({"text": "x\nx\n", "old_text": "x\n", "new_text": "y\n"},
     {"error": "old_text matches 2 places (lines 1, 2); include more surrounding lines so it matches one"}),
    ({"text": "é\n", "old_text": "é", "new_text": "\u2028"}, {"text": "\u2028\n"}),
    ({"text": "a\n", "old_text": "", "new_text": "b"}, "old_text is empty"),
    ({"text": "a\n", "new_text": "b"}, {"error": '"old_text" must be a text'}),
    ({"text": None, "old_text": "a", "new_text": "b"}, {"error": '"text" must be a text'}),
]


def main():
    stdin = "".join(json.dumps(q) + "\n" for q, _ in CASES) + "[1]\n"
    proc = subprocess.run([sys.argv[1], "apply-edit"], input=stdin.encode(), capture_output=True, check=True)
    answers = [json.loads(line) for line in proc.stdout.decode().splitlines()]
    failures = []
    for (q, want), got in zip(CASES, answers):
        ok = got == want if isinstance(want, dict) else want in got.get("error", "")
        if not ok:
            failures.append((q, want, got))
    if answers[len(CASES):] != [{"error": "input line is not a JSON object"}]:
        failures.append(("[1]", "an error", answers[len(CASES):]))
    for q, want, got in failures:
        print(f"FAIL {json.dumps(q)}: expected {want}, got {got}")
    print(f"{len(CASES) + 1 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
