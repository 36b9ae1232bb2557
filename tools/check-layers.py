#!/usr/bin/env python3
"""The simulator's layers point down only: a file under sim/DIR includes headers of its own layer
or of one below it, and a library links only such libraries. Exits 1 listing every include or link
that points up or sideways, 0 when there is none.

usage: tools/check-layers.py [SOURCE_DIR]   (default: the tree this script is in)"""
import os
import re
import sys

# Each directory of sim/ and its layer; directories of one layer do not use each other.
LAYERS = {
    "base": 0,
    "core": 1,
    "periph": 2,
    "board": 3,
    "debug": 4,
    "scenario": 4,
    "web": 4,
    "insight": 4,
    "cli": 5,
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"lumidrift/sim/(?:([a-z_]+)/)?[^"/]+"')
ADD_LIBRARY = re.compile(r"add_library\(\s*(\w+)")
LINKED = re.compile(r"\blumidrift_sim_\w+")


def may_use(user, used):
    return used == user or LAYERS[used] < LAYERS[user]


def library_dirs(sim):
    owner = {}
    for d in LAYERS:
        path = os.path.join(sim, d, "CMakeLists.txt")
        if os.path.exists(path):
            for name in ADD_LIBRARY.findall(open(path, encoding="utf-8").read()):
                owner[name] = d
    return owner


def problems(root):
    sim = os.path.join(root, "sim")
    found = []
    for d in sorted(os.listdir(sim)):
        if os.path.isdir(os.path.join(sim, d)) and d not in LAYERS:
            found.append(f"sim/{d}: a directory with no layer; add it to LAYERS in tools/check-layers.py")
    for d in sorted(LAYERS):
        top = os.path.join(sim, d)
        for dirpath, _, files in os.walk(top):
            for f in sorted(files):
                if not f.endswith((".cpp", ".hpp", ".h")):
                    continue
                path = os.path.join(dirpath, f)
                for n, line in enumerate(open(path, encoding="utf-8"), 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    used = m.group(1) or "base"
                    rel = os.path.relpath(path, root)
                    if used not in LAYERS:
                        found.append(f"{rel}:{n}: includes a header of sim/{used}, which is no layer")
                    elif not may_use(d, used):
                        found.append(f"{rel}:{n}: {d} includes {line.strip()[9:]} of {used}, a layer "
                                     f"{'above' if LAYERS[used] > LAYERS[d] else 'beside'} it")
    owner = library_dirs(sim)
    for d in sorted(LAYERS):
        path = os.path.join(sim, d, "CMakeLists.txt")
        if not os.path.exists(path):
            continue
        text = open(path, encoding="utf-8").read()
        for call in re.findall(r"target_link_libraries\(([^)]*)\)", text):
            for lib in LINKED.findall(call)[1:]:
                used = owner.get(lib)
                if used and not may_use(d, used):
                    found.append(f"sim/{d}/CMakeLists.txt: {d} links {lib} of {used}, a layer "
                                 f"{'above' if LAYERS[used] > LAYERS[d] else 'beside'} it")
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = problems(root)
    for p in found:
        print(p)
    if found:
        print(f"{len(found)} use(s) against the layers base <- core <- periph <- board <- "
              "{debug, scenario, web, insight} <- cli; move what is shared down a layer")
        return 1
    print("the layers point down only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
