#!/usr/bin/env python3
"""Fails when the program's units include each other in a circle.

A unit is a header and its source file (dedup/write.h with
dedup/write.cpp). Unit A depends on unit B when A's header or source
includes B's header. The layers themselves are kept apart by the build
(each sees only the folders it links); this check covers the units inside
one layer, and the front ends.

Usage: scripts/check_includes.py [ROOT]
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
FOLDERS = ["linestore", "listops", "cli", "ui"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def unit_of(path):
    return os.path.splitext(os.path.relpath(path, ROOT))[0]


def main():
    files = []
    for top in FOLDERS:
        for dirpath, _, names in os.walk(os.path.join(ROOT, top)):
            files += [os.path.join(dirpath, n) for n in names if n.endswith((".h", ".cpp"))]
    headers = {}
    for f in files:
        if f.endswith(".h"):
            rel = os.path.relpath(f, ROOT)
            headers[rel] = unit_of(f)
            # Layers are included by their folder below listops/.
            if rel.startswith("listops/"):
                headers[rel[len("listops/"):]] = unit_of(f)
    edges = {}
    for f in files:
        u = unit_of(f)
        edges.setdefault(u, set())
        here = os.path.relpath(os.path.dirname(f), ROOT)
        for name in INCLUDE.findall(open(f, encoding="utf-8").read()):
            target = headers.get(name) or headers.get(os.path.normpath(os.path.join(here, name)))
            if target is not None and target != u:
                edges[u].add(target)
    # Tarjan's strongly connected components: any with more than one unit is
    # a circle.
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    for comp in out:
        print("include circle among: " + ", ".join(comp), file=sys.stderr)
    if not out:
        print(f"no include circle among {len(edges)} units")
    return 1 if out else 0


if __name__ == "__main__":
    sys.exit(main())
