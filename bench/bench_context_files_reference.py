"""Workspace for bench_context_files and the plain Python walk it is compared with.

gen <folder>: 1,001 text files of 1-12 KB in nested folders, plus ignored
folders (node_modules, .git, build, __pycache__) holding 20,000 more.
time <folder>: the best of 10 runs of os.walk with the same pruning, the same
size limit and reading of the text, keeping the first 2,000 characters;
prints {"seconds": ..., "items": ...}.
"""
import fnmatch
import json
import os
import random
import sys
import time

IGNORE = [".git", ".vscode", ".idea", ".vs", ".venv", "env", ".env", "node_modules", "dist", "build", "target",
          "out", "bin", ".pytest_cache", ".vscode-test", ".tavrel", "__pycache__"]
WORDS = "def return import class self value items index folder print lambda yield async await".split()


def gen(root):
    rnd = random.Random(7)
    for i in range(1001):
        folder = os.path.join(root, "src", f"pkg{i % 20}", f"mod{i % 7}")
        os.makedirs(folder, exist_ok=True)
        size = rnd.randint(1000, 12000)
        words = []
        while sum(len(w) + 1 for w in words) < size:
            words.append(rnd.choice(WORDS))
        with open(os.path.join(folder, f"file{i}.py"), "w") as f:
            f.write(" ".join(words))
    for name, count in (("node_modules", 12000), (".git", 4000), ("build", 3000), ("__pycache__", 1000)):
        for j in range(count):
            folder = os.path.join(root, "src", f"pkg{j % 20}", name, f"d{j % 50}") if name == "__pycache__" \
                else os.path.join(root, name, f"d{j % 100}")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, f"f{j}.js"), "w") as f:
                f.write("x" * 200)


def walk(root):
    paths = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if not any(fnmatch.fnmatch(d, p) for p in IGNORE)]
        for name in filenames:
            paths.append(os.path.join(dirpath, name))
            if len(paths) > 1000:
                break
        if len(paths) > 1000:
            break
    items = []
    for path in paths:
        try:
            if os.path.getsize(path) > 1048576:
                continue
            with open(path, "r") as f:
                text = f.read()
        except Exception:
            continue
        items.append({"name": os.path.basename(path), "description": path, "content": text[:2000]})
    return items


def timed(root):
    best = None
    for _ in range(10):
        start = time.perf_counter()
        items = walk(root)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    print(json.dumps({"seconds": best, "items": len(items)}))


if __name__ == "__main__":
    {"gen": gen, "time": timed}[sys.argv[1]](sys.argv[2])
