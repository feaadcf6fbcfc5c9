#!/usr/bin/env python3
"""Refuses includes that go upward or sideways between the folders of src/, and link lists that do
not match the includes. The layers and the allowed exceptions are in src/layers.txt; an allow line
that no include needs is refused too. The build's generators in tools/ are host programs: like the
program they may include any folder in a layer, and each links exactly the libraries it includes
(a library it needs and does not link, the linker refuses).

Usage: check-layers.py [repository]   (default: the repository holding this script)
Prints one line per fault and exits with 1 if there is any.
"""

import os
import re
import sys

# Blanks only, never line breaks: the match starts on the include's own line.
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".inc", ".in")


class Rules:
    def __init__(self):
        self.layer_of_folder = {}  # folder -> layer index
        self.layer_names = []  # index -> name
        self.allowances = []  # (kind, from, to, reason, line number)


def read_rules(path, faults):
    rules = Rules()
    with open(path, encoding="utf-8") as file:
        lines = file.read().splitlines()
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        where = f"{os.path.basename(path)}:{number}"
        match = re.fullmatch(r"layer\s+([\w-]+)\s*:\s*(.*)", line)
        if match:
            name, folders = match.group(1), match.group(2).split()
            if name not in rules.layer_names:
                rules.layer_names.append(name)
            elif rules.layer_names[-1] != name:
                faults.append(f"{where}: layer {name} continues after another layer began")
            for folder in folders:
                if folder in rules.layer_of_folder:
                    faults.append(f"{where}: {folder} is already in a layer")
                rules.layer_of_folder[folder] = rules.layer_names.index(name)
            continue
        match = re.fullmatch(r"(allow|pending)\s+(\S+)\s*->\s*(\S+?)\s*:\s*(.*)", line)
        if match and match.group(4).strip():
            rules.allowances.append((match.group(1), match.group(2), match.group(3), match.group(4), number))
            continue
        faults.append(f"{where}: not a layer line, nor an allow or pending line with its reason: {line}")
    for kind, source, target, _, number in rules.allowances:
        if source.split("/")[0] not in rules.layer_of_folder and source not in rules.layer_names:
            faults.append(f"{os.path.basename(path)}:{number}: {source} is neither a folder in a layer nor a layer")
        if target.split("/")[0] not in rules.layer_of_folder:
            faults.append(f"{os.path.basename(path)}:{number}: {target} is not in a folder of a layer")
    return rules


def source_files(root):
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, name), root)


def includes_of(root, relative):
    """The quoted includes of <root>/<relative> that name a folder, with their line numbers."""
    try:
        with open(os.path.join(root, relative), encoding="utf-8") as file:
            text = file.read()
    except FileNotFoundError:  # a generated header, such as config/build_settings.hpp
        return []
    found = []
    for match in INCLUDE.finditer(text):
        if "/" in match.group(1):
            found.append((text.count("\n", 0, match.start()) + 1, match.group(1)))
    return found


def allowance_for(rules, relative, included):
    folder, target_folder = relative.split("/")[0], included.split("/")[0]
    layer = rules.layer_names[rules.layer_of_folder[folder]]
    for allowance in rules.allowances:
        _, source, target, _, _ = allowance
        if source in (folder, layer, relative) and target in (target_folder, included):
            return allowance
    return None


def check_includes(src, rules, faults):
    used = set()
    unknown = set()
    for relative in source_files(src):
        if "/" not in relative:
            continue  # the program itself
        folder = relative.split("/")[0]
        if folder not in rules.layer_of_folder:
            if folder not in unknown:
                faults.append(f"src/{folder}/ is in no layer of src/layers.txt")
                unknown.add(folder)
            continue
        for line, included in includes_of(src, relative):
            target = included.split("/")[0]
            if target == folder:
                continue
            if target not in rules.layer_of_folder:
                faults.append(f"src/{relative}:{line}: includes \"{included}\", from src/{target}/, which is in no layer")
                continue
            here, there = rules.layer_of_folder[folder], rules.layer_of_folder[target]
            if there < here:
                continue
            allowance = allowance_for(rules, relative, included)
            if allowance:
                used.add(allowance)
                continue
            direction = "beside" if there == here else "above"
            faults.append(
                f"src/{relative}:{line}: includes \"{included}\": {target} ({rules.layer_names[there]}) is {direction} "
                f"{folder} ({rules.layer_names[here]}) and src/layers.txt allows no such include"
            )
    for allowance in rules.allowances:
        kind, source, target, _, number = allowance
        if allowance in used:
            continue
        if kind == "pending":
            faults.append(f"layers.txt:{number}: no include needs the pending {source} -> {target} any more: remove it")
        else:
            faults.append(f"layers.txt:{number}: no include needs the allowance {source} -> {target}: remove it")


class Target:
    def __init__(self, name, folder, sources):
        self.name = name
        self.folder = folder
        self.sources = sources  # relative to src/
        self.links = []  # our libraries only
        self.files = set()  # the files of its folder it is built from: sources and their headers


def targets_in(path, folder, command="add_library"):
    """The targets that <path> (a CMakeLists.txt) makes with <command>, their sources named
    <folder>/<file>, and our libraries they link."""
    targets = {}
    with open(path, encoding="utf-8") as file:
        text = re.sub(r"#[^\n]*", "", file.read())
    for match in re.finditer(command + r"\(\s*([\w-]+)([^)]*)\)", text):
        sources = [f"{folder}/{word}" for word in match.group(2).split() if word.endswith(".cpp")]
        targets[match.group(1)] = Target(match.group(1), folder, sources)
    for match in re.finditer(r"target_link_libraries\(\s*([\w-]+)([^)]*)\)", text):
        if match.group(1) in targets:
            targets[match.group(1)].links += [w for w in match.group(2).split() if w.startswith("velmo_")]
    return targets


def read_targets(src):
    targets = {}
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder, "CMakeLists.txt")
        if os.path.isfile(path):
            targets.update(targets_in(path, folder))
    return targets


def folder_closure(src, start):
    """`start` and every header of the same folder reached from it by includes (a source brings
    its own header)."""
    folder = start[0].split("/")[0] if start else ""
    seen, todo = set(), list(start)
    while todo:
        relative = todo.pop()
        if relative in seen:
            continue
        seen.add(relative)
        stem, suffix = os.path.splitext(relative)
        if suffix == ".cpp" and os.path.exists(os.path.join(src, stem + ".hpp")):
            todo.append(stem + ".hpp")
        todo += [included for _, included in includes_of(src, relative) if included.split("/")[0] == folder]
    return seen


def check_links(src, targets, faults):
    for target in targets.values():
        target.files = folder_closure(src, target.sources)

    def reached(target):
        seen, todo = set(), list(target.links)
        while todo:
            name = todo.pop()
            if name not in seen and name in targets:
                seen.add(name)
                todo += targets[name].links
        return seen

    folders_with_targets = {t.folder for t in targets.values()}
    for target in targets.values():
        included = set()
        for relative in target.files:
            for _, header in includes_of(src, relative):
                if header.split("/")[0] != target.folder:
                    included.add(header)
        # Missing: a folder it includes whose libraries it does not reach through its links.
        reached_folders = {targets[name].folder for name in reached(target)}
        for folder in sorted(({h.split("/")[0] for h in included} & folders_with_targets) - reached_folders):
            header = min(h for h in included if h.split("/")[0] == folder)
            faults.append(
                f"src/{target.folder}/CMakeLists.txt: {target.name} includes \"{header}\" but links no library of src/{folder}/"
            )
        check_extra_links(src, targets, target, included, f"src/{target.folder}/CMakeLists.txt", faults)


def check_extra_links(src, targets, target, included, where, faults):
    """One of our libraries that `target` links but whose headers it does not include, directly or
    through another header of that folder. A library without sources (an interface) stands for the
    headers of its folder."""
    for name in target.links:
        if name not in targets:
            faults.append(f"{where}: {target.name} links {name}, which src/ does not make")
            continue
        other = targets[name]
        if other.folder in (target.folder, "base"):
            continue  # its own folder's parts; base is there for every library
        if other.sources:
            used = any(other.files & folder_closure(src, [header]) for header in included)
        else:
            used = any(header.split("/")[0] == other.folder for header in included)
        if not used:
            faults.append(f"{where}: {target.name} links {name} but includes none of its headers")


def check_tools(repository, src, rules, targets, faults):
    """The generators of tools/: each include names a folder in a layer, each link is used."""
    tools = os.path.join(repository, "tools")
    if not os.path.isdir(tools):
        return
    for relative in source_files(tools):
        for line, included in includes_of(tools, relative):
            if included.split("/")[0] not in rules.layer_of_folder:
                faults.append(
                    f"tools/{relative}:{line}: includes \"{included}\", from src/{included.split('/')[0]}/, which is in no layer"
                )
    path = os.path.join(tools, "CMakeLists.txt")
    if not os.path.isfile(path):
        return
    for command in ("add_executable", "add_library"):
        for tool in targets_in(path, "tools", command).values():
            included = set()
            for source in tool.sources:
                included.update(header for _, header in includes_of(repository, source))
            check_extra_links(src, targets, tool, included, "tools/CMakeLists.txt", faults)


def main():
    repository = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    src = os.path.join(repository, "src")
    faults = []
    rules = read_rules(os.path.join(src, "layers.txt"), faults)
    if not faults:
        check_includes(src, rules, faults)
        targets = read_targets(src)
        check_links(src, targets, faults)
        check_tools(repository, src, rules, targets, faults)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"check-layers: {len(faults)} fault(s); the layers are in src/layers.txt", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
