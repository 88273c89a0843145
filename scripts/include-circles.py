#!/usr/bin/env python3
# Finds include circles among source/ units: a unit is a .hpp/.cpp pair, its edges are the unit headers either file includes.
import os, re, sys
src = sys.argv[1] if len(sys.argv) > 1 else "source"
units = {f.rsplit('.',1)[0] for f in os.listdir(src) if f.endswith(('.hpp','.cpp'))}
edges = {u: set() for u in units}
for f in os.listdir(src):
    if not f.endswith(('.hpp','.cpp')): continue
    u = f.rsplit('.',1)[0]
    for m in re.finditer(r'#include\s+"([^"]+)\.hpp"', open(os.path.join(src,f)).read()):
        v = m.group(1)
        if v in units and v != u: edges[u].add(v)
cycles = set()
def dfs(start, node, path):
    for v in edges[node]:
        if v == start: cycles.add(tuple(sorted(path)))
        elif v not in path and v > start: dfs(start, v, path+[v])
for u in sorted(units): dfs(u, u, [u])
for c in sorted(cycles): print("circle:", " ".join(c))
print(len(cycles), "circles among", len(units), "units")
sys.exit(1 if cycles else 0)
