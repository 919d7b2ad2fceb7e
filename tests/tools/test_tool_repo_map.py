"""tavrel-tool repo-map: the map of a small workspace, the same bytes twice,
within the budget, towards a focus file, and its errors in words.
Usage: test_tool_repo_map.py <tavrel-tool>"""
import json
import os
import subprocess
import sys
import tempfile

FILES = {
    "core/index.py": "class Index:\n    def add(self, item):\n        store(item)\n",
    "core/store.py": "def store(item):\n    write(item)\n\ndef write(item):\n    pass\n",
    "core/audit.py": "def audit_trail():\n    pass\n",
    "app/main.py": "from core.index import Index\n\ndef main():\n    Index().add(1)\n",
    "tools/report.py": "def report():\n    audit_trail()\n",
    "web/view.ts": "export function render(): void { draw(); }\nfunction draw() {}\n",
    "node_modules/dep/index.js": "function vendored() {}\n",
    "notes.md": "Index, store and audit_trail.\n",
}


def run(tool, *args):
    return subprocess.run([tool, "repo-map", *args], capture_output=True, text=True)


def main():
    tool = sys.argv[1]
    failures = []

    def check(what, ok, detail=""):
        if not ok:
            failures.append(f"{what}: {detail}")

    with tempfile.TemporaryDirectory() as tmp:
        ws = os.path.join(tmp, "ws")
        for rel, text in FILES.items():
            path = os.path.join(ws, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        index = os.path.join(tmp, "map.sqlite3")
        base = [ws, "--index", index]

        first = run(tool, *base, "--focus", "app/main.py")
        second = run(tool, *base, "--focus", os.path.join(ws, "app/main.py"))
        check("exit", first.returncode == 0, first.stderr)
        check("same bytes twice", first.stdout == second.stdout, f"{first.stdout!r} vs {second.stdout!r}")
        check("focus file left out", "app/main.py" not in first.stdout, first.stdout)
        check("vendored left out", "vendored" not in first.stdout, first.stdout)
        lines = first.stdout.splitlines()
        check("what the focus uses comes first", lines[:1] == ["core/index.py"], first.stdout)

        out = json.loads(run(tool, *base, "--json", "--tokens", "30", "--mention", "audit_trail").stdout)
        check("budget", 0 < out["tokens"] <= 30, out)
        check("mention first", out["files"][0]["path"] == "core/audit.py", out)
        check("nothing re-parsed", out["indexed"]["parsed"] == 0, out["indexed"])
        check("text is the map", out["text"].startswith("core/audit.py\n  1: def audit_trail():\n"), out["text"])

        with open(os.path.join(ws, "core/audit.py"), "a") as f:
            f.write("\ndef audit_more():\n    pass\n")
        out = json.loads(run(tool, *base, "--json").stdout)
        check("changed file parsed alone", out["indexed"]["parsed"] == 1, out["indexed"])

        for args, code, text in [
            ([os.path.join(tmp, "missing"), "--index", index], 1, "cannot be opened"),
            ([*base, "--tokens", "many"], 2, "--tokens takes a whole number"),
            ([*base, "--colour"], 2, "unknown option --colour"),
            ([], 2, "the workspace folder is missing"),
        ]:
            r = run(tool, *args)
            check(f"error {args}", r.returncode == code and text in r.stderr, f"{r.returncode} {r.stderr!r}")

    for f in failures:
        print("FAIL", f)
    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
