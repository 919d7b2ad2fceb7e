#!/usr/bin/env python3
"""Fails when the folders of src/ include each other in a cycle.

Each folder holding sources is a node (a sub-folder is a node of its own);
an `#include "a/b/c.h"` in a file of folder X is an edge X -> a/b. Prints
every cycle found and exits 1, or prints the folders lowest first and exits 0.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_graph(src):
    edges = {}
    for root, _dirs, files in os.walk(src):
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            node = os.path.relpath(root, src)
            with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                text = f.read()
            targets = edges.setdefault(node, set())
            for inc in INCLUDE.findall(text):
                folder = os.path.dirname(inc)
                # Only the project's own headers count (they are written from src/).
                if folder and os.path.isfile(os.path.join(src, inc)) and folder != node:
                    targets.add(folder)
    return edges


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
    repo = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    edges = folder_graph(os.path.join(repo, "src"))
    cycles = find_cycles(edges)
    if cycles:
        for c in cycles:
            print("include cycle between folders: " + ", ".join(c))
            for v in c:
                inside = sorted(w for w in edges.get(v, ()) if w in c)
                print(f"  {v} includes {', '.join(inside)}")
        return 1
    print("no include cycle; folders lowest first:")
    for v in order(edges):
        print("  " + v)
    return 0


if __name__ == "__main__":
    sys.exit(main())
