#!/usr/bin/env python3
"""The shape of the code inside its modules, in four figures:

  cycles   units on an include cycle inside their own folder (a unit is a
           file's stem: x.h and x.cpp are one unit)
  long     module files over 700 lines
  bplus    includes of bplus/ headers from the program's other modules and
           the tools other than its public ones (bplus/bplus.h everywhere,
           bplus/ui_ops.h in xferui/); bplus's own tests may reach inside
  unmapped source files without a line in CODE-MAP.md

usage: tools/code_shape.py [--check]   (--check: exit 1 unless all are 0)
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULES = ["core", "xproto", "xferui", "bplus", "screen", "serial"]
SOURCE_DIRS = MODULES + ["platform", "tests", "tools", "bench"]
SOURCE_EXT = (".h", ".cpp", ".c", ".py", ".txt", ".cmake", ".sh")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
LONG_LINES = 700


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def module_files(module):
    folder = os.path.join(ROOT, module)
    return sorted(n for n in os.listdir(folder) if n.endswith((".h", ".cpp")))


def cycle_units(module):
    """Units of the folder that sit on an include cycle within it."""
    edges = {}
    for name in module_files(module):
        unit = os.path.splitext(name)[0]
        edges.setdefault(unit, set())
        for header in INCLUDE.findall(read(os.path.join(ROOT, module, name))):
            m = re.fullmatch(re.escape(module) + r"/([^/]+)\.h", header)
            if m and m.group(1) != unit:
                edges[unit].add(m.group(1))
    # Tarjan's strongly connected components; a component of two or more
    # units is a cycle.
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in edges.get(v, ()):
            if w not in edges:
                continue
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
                found.extend(sorted(component))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return sorted(found)


def long_files():
    out = []
    for module in MODULES:
        for name in module_files(module):
            path = os.path.join(module, name)
            lines = read(os.path.join(ROOT, path)).count("\n")
            if lines > LONG_LINES:
                out.append(f"{path} {lines}")
    return out


def bplus_inside_includes():
    public = {"bplus/bplus.h"}
    out = []
    # Tests of bplus/ itself may reach inside it; the program and the tools
    # may not.
    for folder in MODULES + ["platform", "tools"]:
        if folder == "bplus":
            continue
        for dirpath, _, names in os.walk(os.path.join(ROOT, folder)):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp", ".c")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, ROOT)
                allowed = public | ({"bplus/ui_ops.h"} if rel.startswith("xferui/") else set())
                for header in INCLUDE.findall(read(path)):
                    if header.startswith("bplus/") and header not in allowed:
                        out.append(f"{rel} -> {header}")
    return out


def unmapped():
    code_map = read(os.path.join(ROOT, "CODE-MAP.md"))
    # A line counts when it says something: "- `path` — what it is".
    mapped = set(re.findall(r"^- `([^`]+)` — \S", code_map, re.M))
    out = []
    for folder in SOURCE_DIRS:
        for dirpath, dirs, names in os.walk(os.path.join(ROOT, folder)):
            dirs[:] = [d for d in dirs if d not in ("corpus", "__pycache__", "demo-home")]
            for name in sorted(names):
                rel = os.path.relpath(os.path.join(dirpath, name), ROOT)
                if name == "CMakeLists.txt" or not (name.endswith(SOURCE_EXT) or os.access(
                        os.path.join(dirpath, name), os.X_OK)):
                    continue
                if rel not in mapped:
                    out.append(rel)
    return out


def main():
    figures = []
    cycles = []
    for module in MODULES:
        units = cycle_units(module)
        if units:
            cycles.append(f"{module}/: {' '.join(units)}")
    figures.append(("units on an include cycle in their folder",
                    sum(len(c.split(": ")[1].split()) for c in cycles), cycles))
    figures.append((f"module files over {LONG_LINES} lines", None, long_files()))
    figures.append(("bplus/ inside headers included from outside", None, bplus_inside_includes()))
    figures.append(("source files without a line in CODE-MAP.md", None, unmapped()))
    bad = False
    for title, count, details in figures:
        n = count if count is not None else len(details)
        bad = bad or n > 0
        print(f"{n:4d}  {title}")
        for d in details:
            print(f"        {d}")
    if "--check" in sys.argv[1:] and bad:
        sys.exit(1)


if __name__ == "__main__":
    main()
