#!/usr/bin/env python3
"""Fails when the folders of src/ include each other in a cycle, or when an
include goes against the order of README.md's Layout table.

Each folder holding sources is a node (a sub-folder is a node of its own);
an `#include "a/b/c.h"` in a file of folder X is an edge X -> a/b.

The Layout table lists the folders lowest first, as written (top to bottom,
and left to right in a row naming two); a folder may include only folders
listed before it. A folder that is not listed counts as its nearest listed
parent (`plugins/steps` as `plugins/`), and includes inside one such family
are free (only a cycle fails there). The order is read from README.md
itself, so the two cannot drift apart.

Usage: check-include-cycles.py [REPO or REPO/src]. Prints every cycle and
every include against the order and exits 1, or prints the folders lowest
first and exits 0.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
FOLDER_CELL = re.compile(r"`([^`]+?)/?`")


def layout_rows(readme):
    """The folders of each row of the Layout table, lowest row first."""
    with open(readme, encoding="utf-8") as f:
        lines = f.read().splitlines()
    try:
        start = lines.index("## Layout")
    except ValueError:
        raise SystemExit(f"{readme}: no '## Layout' section")
    rows, in_table = [], False
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        if not line.startswith("|"):
            if in_table:
                break
            continue
        in_table = True
        first = line.strip("|").split("|")[0].strip()
        if set(first) <= set("-: ") or first == "folder":
            continue  # the header and its rule
        rows.append(FOLDER_CELL.findall(first))
    if not rows:
        raise SystemExit(f"{readme}: the Layout table lists no folder")
    return rows


def layout_positions(rows):
    """Each listed folder's place in the order, lowest 0."""
    return {folder: i for i, folder in enumerate(f for row in rows for f in row)}


def listed_folder(folder, index):
    """The nearest listed folder that is `folder` or holds it, or None."""
    parts = folder.split("/")
    for n in range(len(parts), 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in index:
            return candidate
    return None


def scan(src):
    """The folder graph, and every include of another folder as
    (file, include, from folder, to folder)."""
    edges, includes = {}, []
    for root, _dirs, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            node = os.path.relpath(root, src)
            path = os.path.join(root, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            targets = edges.setdefault(node, set())
            for inc in INCLUDE.findall(text):
                folder = os.path.dirname(inc)
                # Only the project's own headers count (they are written from src/).
                if folder and os.path.isfile(os.path.join(src, inc)) and folder != node:
                    targets.add(folder)
                    includes.append((os.path.relpath(path, os.path.dirname(src)), inc, node, folder))
    return edges, includes


def order_violations(includes, rows):
    index = layout_positions(rows)
    problems = []
    for path, inc, node, folder in includes:
        own, other = listed_folder(node, index), listed_folder(folder, index)
        if own is None or other is None:
            missing = node if own is None else folder
            problems.append(f"{path}: folder {missing}/ is not listed in README.md's Layout table")
            continue
        if own == other or index[other] < index[own]:
            continue
        problems.append(f'{path} includes "{inc}": folder {node}/ may not include folder {folder}/ '
                        f"({own}/ is listed before {other}/ in README.md's Layout table)")
    return problems


def find_cycles(edges):
    """Strongly connected components with more than one folder (Tarjan)."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                result.append(sorted(component))

    for v in sorted(set(edges) | {w for ws in edges.values() for w in ws}):
        if v not in index:
            visit(v)
    return result


def order(edges):
    done, out = set(), []

    def visit(v):
        if v in done:
            return
        done.add(v)
        for w in sorted(edges.get(v, ())):
            visit(w)
        out.append(v)

    for v in sorted(edges):
        visit(v)
    return out


def main():
    arg = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    # Either the repository or its src/ folder.
    repo = arg if os.path.isdir(os.path.join(arg, "src")) else os.path.join(arg, "..")
    src = os.path.join(repo, "src")
    if not os.path.isdir(src):
        print(f"no src/ folder in {os.path.abspath(repo)}")
        return 1
    edges, includes = scan(src)
    failed = False
    for c in find_cycles(edges):
        failed = True
        print("include cycle between folders: " + ", ".join(c))
        for v in c:
            inside = sorted(w for w in edges.get(v, ()) if w in c)
            print(f"  {v} includes {', '.join(inside)}")
    problems = order_violations(includes, layout_rows(os.path.join(repo, "README.md")))
    if problems:
        failed = True
        print("includes against the order of README.md's Layout table (a folder includes only folders listed before it):")
        for p in problems:
            print("  " + p)
    if failed:
        return 1
    print("no include cycle, no include against the layout order; folders lowest first:")
    for v in order(edges):
        print("  " + v)
    return 0


if __name__ == "__main__":
    sys.exit(main())
