#!/usr/bin/env python3
"""The include lines of the tree against its layer order.

Each module folder has a layer (LAYERS, lowest first); a file may include its own module and the
modules of lower layers only, so an include that runs from a lower layer into a higher one, or
sideways between two modules of one layer, is a fault. A module's testing/ folder belongs to the
module. The folders that only test or measure (bench, fuzz) sit on top.

In the command folder the files are units (x.h with x.cpp and its tests): the tree (root), the
commands it assembles, and the parts the commands share (the agent's globals, the parser, the
steps two commands run). A command includes no other command and not the tree; a part includes
no command; no two units include each other; only the tree's own files and the entry include the
tree. Tests exercise what they like among them.

The top-level names (cmd, internal, pkg) are Go's words for visibility, not a layer order; the
order is the one below.

Usage: layers.py [source-root] (default: the repository holding this script). Exit status 0 when
every include keeps the order, 1 with one line per fault otherwise.
"""

import os
import re
import sys

LAYERS = [
    ["internal/utils", "internal/version"],
    ["internal/crypto", "internal/transfer"],
    ["internal/json"],
    ["pkg/models"],
    ["internal/config", "internal/system"],
    ["internal/client", "internal/hardware", "internal/network", "internal/packages"],
    ["internal/repositories", "internal/integrations"],
    ["internal/integrations/docker", "internal/update"],
    ["cmd/kestrune-agent/commands"],
    ["cmd/kestrune-agent"],
    ["bench", "fuzz"],
]

COMMANDS_DIR = "cmd/kestrune-agent/commands"
TREE = "root"
COMMANDS = {"config", "diagnostics", "report", "serve", "update"}
PARTS = {"agent", "command", "connectivity", "control_queue", "integrations"}
ENTRY = "cmd/kestrune-agent/main.cpp"
TREE_PATH = os.path.join(COMMANDS_DIR, TREE + ".h")

SOURCE = re.compile(r"\.(h|hpp|c|cpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def module_of(path, modules):
    """The longest module folder holding path, or None."""
    best = None
    for module in modules:
        if path.startswith(module + "/") and (best is None or len(module) > len(best)):
            best = module
    return best


def unit_of(path):
    """x for x.h, x.cpp, x_test.cpp, x_e2e_test.cpp, beside the folder."""
    stem = os.path.splitext(os.path.basename(path))[0]
    stem = re.sub(r"(_e2e)?_test$", "", stem)
    return os.path.join(os.path.dirname(path), stem)


def is_test(path):
    return bool(re.search(r"_test\.cpp$", path)) or "/testing/" in path


def sources(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build") and d != "testdata"]
        for name in files:
            if SOURCE.search(name):
                yield os.path.relpath(os.path.join(folder, name), root)


def includes(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def command_faults(path, number, target):
    """The command folder's rules for one include between two of its files."""
    if is_test(path):
        return []
    source = os.path.basename(unit_of(path))
    included = os.path.basename(unit_of(target))
    where = f"{path}:{number}: includes {target}"
    if source == included:
        return []
    faults = []
    for unit in (source, included):
        if unit != TREE and unit not in COMMANDS and unit not in PARTS:
            faults.append(f"{where}: {unit} is neither the tree, a command nor a part (classify it in layers.py)")
    if faults:
        return faults
    if included == TREE and source != TREE:
        faults.append(f"{where}: only the tree includes the tree; the globals are in the agent's header")
    elif source in COMMANDS and included in COMMANDS:
        faults.append(f"{where}: a command includes another command; what both need belongs in a part")
    elif source in PARTS and included in COMMANDS:
        faults.append(f"{where}: a part includes a command")
    return faults


def check(root):
    modules = [m for layer in LAYERS for m in layer]
    layer_of = {m: i for i, layer in enumerate(LAYERS) for m in layer}
    faults = []
    unit_edges = {}
    for path in sorted(sources(root)):
        source_module = module_of(path, modules)
        for number, target in includes(root, path):
            if "/" not in target:
                faults.append(f"{path}:{number}: includes {target}: includes start at the root of the tree")
                continue
            if not os.path.exists(os.path.join(root, target)):
                continue  # a generated header or a library's own
            target_module = module_of(target, modules)
            if source_module is None or target_module is None:
                faults.append(f"{path}:{number}: includes {target}: a folder without a layer (add it to layers.py)")
                continue
            if target_module != source_module and layer_of[target_module] >= layer_of[source_module]:
                direction = "up" if layer_of[target_module] > layer_of[source_module] else "sideways"
                faults.append(f"{path}:{number}: includes {target}: {source_module} (layer "
                              f"{layer_of[source_module]}) includes {direction} into {target_module} (layer "
                              f"{layer_of[target_module]})")
            if source_module == COMMANDS_DIR and target_module == COMMANDS_DIR:
                faults.extend(command_faults(path, number, target))
            if unit_of(target) == unit_of(TREE_PATH) and path != ENTRY and source_module != COMMANDS_DIR:
                faults.append(f"{path}:{number}: includes {target}: only the entry includes the command tree")
            if (source_module == COMMANDS_DIR and target_module == COMMANDS_DIR and not is_test(path)
                    and unit_of(path) != unit_of(target)):
                unit_edges.setdefault(unit_of(path), {}).setdefault(unit_of(target), f"{path}:{number}")
    for source, targets in sorted(unit_edges.items()):
        for target, where in sorted(targets.items()):
            if source < target and source in unit_edges.get(target, {}):
                back = unit_edges[target][source]
                faults.append(f"{where}: {source} and {target} include each other (also {back})")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"layers: {len(faults)} includes against the layer order", file=sys.stderr)
        return 1
    print("layers: every include keeps the layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
