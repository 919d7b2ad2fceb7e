"""tavrel-tool count-tokens answers as count_tokens does, a null text included.
Usage: test_tool_tokens.py <tavrel-tool>"""
import json
import subprocess
import sys

CASES = [
    ({"model": "gpt-4", "text": None}, {"count": 0}),
    ({"model": "gpt-4", "text": ""}, {"count": 0}),
    ({"model": "gpt-4", "text": "hello world"}, {"count": 2}),
    ({"model": "ggml", "text": "hello world"}, {"count": 2}),
    ({"model": "gpt-4", "text": "<|endoftext|>"}, {"count": 7}),
    ({"model": "gpt-4"}, {"error": '"text" must be a text'}),
    ({"model": "gpt-4", "text": 3}, {"error": '"text" must be a text'}),
    ({"model": None, "text": None}, {"error": '"model" must be a text'}),
]


def main():
    stdin = "".join(json.dumps(q) + "\n" for q, _ in CASES)
    proc = subprocess.run([sys.argv[1], "count-tokens"], input=stdin.encode(), capture_output=True, check=True)
    answers = [json.loads(line) for line in proc.stdout.decode().splitlines()]
    failures = [(q, want, got) for (q, want), got in zip(CASES, answers) if got != want]
    if len(answers) != len(CASES):
        failures.append(("answers", len(CASES), len(answers)))
    for q, want, got in failures:
        print(f"FAIL {json.dumps(q)}: expected {want}, got {got}")
    print(f"{len(CASES) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
