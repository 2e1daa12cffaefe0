#!/usr/bin/env python3
"""Prints the modules that the named ones need, dependencies first, as paths relative to the
module tree (read from each module's own depends= field, as there is no modules.dep). A name
that is not a module (built into the kernel) is left out with a note on standard error."""
import os
import re
import sys

root, names = sys.argv[1], sys.argv[2:]
paths = {}
for folder, _, files in os.walk(root):
    for f in files:
        if f.endswith(".ko"):
            paths[f[:-3].replace("-", "_")] = os.path.relpath(os.path.join(folder, f), root)

order, seen = [], set()


def visit(name):
    name = name.replace("-", "_")
    if name in seen:
        return
    seen.add(name)
    if name not in paths:
        print(f"module-order: {name} is not a module here (built in?)", file=sys.stderr)
        return
    with open(os.path.join(root, paths[name]), "rb") as f:
        m = re.search(rb"(?:^|\x00)depends=([^\x00]*)", f.read())
    for dep in (m.group(1).decode().split(",") if m and m.group(1) else []):
        visit(dep)
    order.append(paths[name])


for n in names:
    visit(n)
print("\n".join(order))
