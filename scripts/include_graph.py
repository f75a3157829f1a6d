#!/usr/bin/env python3
"""Fails when the files of a module include each other's headers in a circle.

Within each module folder a header and the sources that implement it are one unit: a source
belongs to the header of its own name (foo.cpp to foo.h), or else to the header of its module it
includes that declares the most of the functions it defines (update.cpp, which defines Update(),
to updater.h); a source that defines nothing a header declares is a unit of its own. A unit leans
on another when one of its files includes the other's header. A circle of units means that none
of its files can be read or tested without the rest, so every circle found is printed, as the
chain of files that closes it, and the exit status is 1.

    scripts/include_graph.py              # every module folder
    scripts/include_graph.py driver       # only these folders
    scripts/include_graph.py --root DIR driver   # the folders of another tree
"""

import os
import re
import subprocess
import sys

# The module folders, each one library (or a tool) whose headers are its own.
MODULES = [
    "platform", "display", "led", "package", "runner", "storage", "partition", "planner",
    "driver", "tools/devsim", "tools/updpkg",
]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
# A name called or declared: NAME( ...
NAME_CALLED = re.compile(r'\b([A-Za-z_]\w*)\s*\(')
# A function defined at the left margin (the style indents nothing inside a namespace): a line
# that opens a parameter list after a return type and is not a declaration.
DEFINED = re.compile(r'^(?:[\w:<>,*&]+\s+)+[*&]*(?:\w+::)*(\w+)\s*\(')
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "static_assert", "alignof",
            "decltype", "defined", "catch"}
SOURCE_ENDINGS = (".cpp", ".cc")
HEADER_ENDINGS = (".h", ".hpp")


def tracked_files(root):
    """The files git tracks under root, or outside a checkout every file under it."""
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
        return [f for f in out.split("\0") if f and os.path.isfile(os.path.join(root, f))]
    except (OSError, subprocess.CalledProcessError):
        found = []
        for folder, dirs, names in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith(".") and d != "build"]
            found += [os.path.relpath(os.path.join(folder, n), root) for n in names]
        return found


def includes_of(path):
    """The includes of a file in order, as (quoted, name)."""
    found = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = INCLUDE.match(line)
            if m:
                found.append((m.group(1) == '"', m.group(2)))
    return found


def declared_names(path):
    """The names a header declares as functions (whatever is written NAME(...))."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = "\n".join(l for l in f if not l.lstrip().startswith(("//", "#")))
    return {n for n in NAME_CALLED.findall(text) if n not in KEYWORDS}


def defined_names(path):
    """The names of the functions a source defines at the left margin."""
    names = set()
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.rstrip().endswith(";"):
                continue
            m = DEFINED.match(line)
            if m and m.group(1) not in KEYWORDS:
                names.add(m.group(1))
    return names


def module_of(path):
    best = None
    for m in MODULES:
        if path.startswith(m + "/") and (best is None or len(m) > len(best)):
            best = m
    return best


def find_circles(root, folders):
    files = [f for f in tracked_files(root) if module_of(f) in folders and
             f.endswith(SOURCE_ENDINGS + HEADER_ENDINGS)]
    headers = {f for f in files if f.endswith(HEADER_ENDINGS)}
    includes = {f: includes_of(os.path.join(root, f)) for f in files}
    declares = {h: declared_names(os.path.join(root, h)) for h in headers}

    # unit[file]: the header whose unit the file is in (a source with no header: itself).
    unit = {h: h for h in headers}
    for f in files:
        if f in headers:
            continue
        stem = os.path.splitext(f)[0]
        own = [stem + e for e in HEADER_ENDINGS if stem + e in headers]
        if own:
            unit[f] = own[0]
            continue
        defines = defined_names(os.path.join(root, f))
        best, most = f, 0
        for quoted, name in includes[f]:
            if not quoted or name not in headers or module_of(name) != module_of(f):
                continue
            count = len(defines & declares[name])
            if count > most:
                best, most = name, count
        unit[f] = best

    # edges[u][v]: a file of unit u that includes header v of the same module.
    edges = {}
    for f in files:
        for quoted, name in includes[f]:
            if not quoted or name not in headers or module_of(name) != module_of(f):
                continue
            u, v = unit[f], unit[name]
            if u != v:
                edges.setdefault(u, {}).setdefault(v, (f, name))

    # Tarjan's strongly connected components, iteratively; one circle printed per component.
    index, low, on_stack, stack, components = {}, {}, set(), [], []
    counter = [0]

    def connect(start):
        work = [(start, iter(sorted(edges.get(start, {}))))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, {})))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    component.append(w)
                    if w == node:
                        break
                if len(component) > 1:
                    components.append(set(component))

    for u in sorted(set(unit.values())):
        if u not in index:
            connect(u)

    circles = []
    for component in components:
        # The shortest way back to the first unit, through the component only.
        first = min(component)
        paths = {first: [first]}
        queue = [first]
        closing = None
        while queue and closing is None:
            u = queue.pop(0)
            for v in sorted(edges.get(u, {})):
                if v not in component:
                    continue
                if v == first:
                    closing = paths[u]
                    break
                if v not in paths:
                    paths[v] = paths[u] + [v]
                    queue.append(v)
        chain = closing + [first]
        circles.append([edges[a][b] for a, b in zip(chain, chain[1:])])
    return circles


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    args = sys.argv[1:]
    if args[:1] == ["--root"] and len(args) > 1:
        root, args = os.path.abspath(args[1]), args[2:]
    folders = [a.rstrip("/") for a in args] or MODULES
    unknown = [f for f in folders if f not in MODULES]
    if unknown:
        print("include graph: not a module folder: " + ", ".join(unknown), file=sys.stderr)
        return 2
    circles = find_circles(root, set(folders))
    for circle in circles:
        # Each step: a file, and the header of the next unit it includes.
        print("include circle: " + ", ".join("%s includes %s" % (f, name) for f, name in circle))
    if circles:
        print("include graph: FAILED: %d circle%s among the modules' own headers" %
              (len(circles), "" if len(circles) == 1 else "s"))
        return 1
    print("include graph: ok: no circle among the headers of %d module folders" % len(folders))
    return 0


if __name__ == "__main__":
    sys.exit(main())
