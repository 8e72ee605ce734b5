#!/usr/bin/env python3
"""Checks the include graph of the product sources.

A module is a header and the source file of the same name (or a source file
alone). Two rules hold:
  - no include cycle between modules;
  - a folder includes only folders of its own layer or below, in the order
    support, log, files, config, tables, ipc, exec (library), lines, modem,
    protocols and clock, session and transfer, run (daemon).
Prints each violation and exits 1 when there is one.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAYERS = {
    'support': 0, 'log': 1, 'files': 2, 'config': 3, 'tables': 4, 'ipc': 5, 'exec': 6,
    'lines': 7, 'modem': 8, 'protocols': 9, 'clock': 9, 'session': 10, 'transfer': 10, 'run': 11,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def modules():
    found = {}
    for top in ('lib', 'vornlink'):
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                if not name.endswith(('.h', '.cpp')):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, os.path.join(ROOT, top))
                module = os.path.splitext(rel)[0]
                found.setdefault(module, []).append(path)
    return found


def main():
    mods = modules()
    edges = {m: set() for m in mods}
    problems = []
    for module, paths in mods.items():
        folder = module.split('/')[0] if '/' in module else None
        for path in paths:
            for target in INCLUDE.findall(open(path, encoding='utf-8').read()):
                dep = os.path.splitext(target)[0]
                if dep not in mods:
                    continue
                if dep != module:
                    edges[module].add(dep)
                tfolder = dep.split('/')[0]
                if folder in LAYERS and tfolder in LAYERS and LAYERS[tfolder] > LAYERS[folder]:
                    problems.append('%s includes "%s": %s is above %s' %
                                    (os.path.relpath(path, ROOT), target, tfolder, folder))
    # Tarjan's strongly connected components.
    index, low, stack, on, comps, counter = {}, {}, [], set(), [], [0]
    sys.setrecursionlimit(10000)

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in edges[v]:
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
                comps.append(sorted(comp))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    for comp in comps:
        problems.append('include cycle between modules: ' + ', '.join(comp))
    for p in problems:
        print(p)
    if problems:
        print('%d problem(s) in the include graph' % len(problems))
        return 1
    print('include graph: %d modules, no cycle, layers respected' % len(mods))
    return 0


if __name__ == '__main__':
    sys.exit(main())
