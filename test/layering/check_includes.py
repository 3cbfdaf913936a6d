#!/usr/bin/env python3
"""Reads every source's #include "..." lines against the floors of floors.txt.

    check_includes.py [--policy floors.txt] [--root <source tree>]

Prints one line per include that breaks the layering (and per source in a folder the policy does
not place) and exits 1 if there is any; exits 0 when the tree holds its shape.
"""
import argparse
import os
import re
import sys
from dataclasses import dataclass, field

SOURCE_SUFFIXES = (".h", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
TEST_NAME = re.compile(r"(_test[._]|^test_|fake|^testing\.h$)")


@dataclass
class Policy:
    floor_of: dict = field(default_factory=dict)  # folder -> floor index
    floor_names: list = field(default_factory=list)
    pairs: set = field(default_factory=set)  # (from folder, to folder or header)
    exceptions: set = field(default_factory=set)
    kits: set = field(default_factory=set)

    def folder_of(self, path):
        """The longest placed folder holding `path` (a file or folder), or None."""
        best = None
        for folder in self.floor_of:
            if path == folder or path.startswith(folder + "/"):
                if best is None or len(folder) > len(best):
                    best = folder
        return best

    def is_kit(self, folder):
        """Whether `folder` is a test kit or inside one: a kit line, or any testing/ folder."""
        return (any(folder == k or folder.startswith(k + "/") for k in self.kits)
                or "testing" in folder.split("/"))


def read_policy(text):
    policy = Policy()
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].split()
        if not line:
            continue
        word, args = line[0], line[1:]
        if word == "floor" and len(args) >= 2:
            policy.floor_names.append(args[0])
            for folder in args[1:]:
                if folder in policy.floor_of:
                    raise ValueError(f"line {number}: {folder} is placed twice")
                policy.floor_of[folder] = len(policy.floor_names) - 1
        elif word in ("pair", "exception") and len(args) == 2:
            (policy.pairs if word == "pair" else policy.exceptions).add(tuple(args))
        elif word == "kit" and len(args) == 1:
            policy.kits.add(args[0])
        else:
            raise ValueError(f"line {number}: cannot read {raw.strip()!r}")
    for a, b in policy.pairs | policy.exceptions:
        for end in (a, b):
            if policy.folder_of(end) is None:
                raise ValueError(f"{end} (in a pair or exception) is on no floor")
    return policy


def is_build_tree(dirpath, names):
    return "CMakeCache.txt" in names or os.path.basename(dirpath).startswith("build")


def sources(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith(".")
                             and not is_build_tree(os.path.join(dirpath, d),
                                                   os.listdir(os.path.join(dirpath, d))))
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")


def allowed(policy, src_folder, target, is_test):
    """Whether a source of `src_folder` may include the header `target` (a path from the top)."""
    to_folder = policy.folder_of(target)
    if to_folder is None or to_folder == src_folder:
        return True  # outside the placed tree (a generated header) or its own folder
    if is_test and policy.is_kit(os.path.dirname(target)):
        return True
    named = {(src_folder, to_folder), (src_folder, target)}
    if named & policy.exceptions:
        return True
    src_floor, to_floor = policy.floor_of[src_folder], policy.floor_of[to_folder]
    if to_floor < src_floor:
        return True
    return to_floor == src_floor and bool(named & policy.pairs)


def check(root, policy):
    problems = []
    for path in sources(root):
        folder = os.path.dirname(path)
        if not folder:
            continue  # files at the top of the tree belong to no component
        src_folder = policy.folder_of(folder)
        if src_folder is None:
            problems.append(f"{path}: folder {folder} is on no floor of the policy")
            continue
        is_test = (TEST_NAME.search(os.path.basename(path)) is not None
                   or policy.is_kit(folder)
                   or policy.floor_of[src_folder] == len(policy.floor_names) - 1)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m or "/" not in m.group(1):
                    continue
                target = m.group(1)
                if not allowed(policy, src_folder, target, is_test):
                    to_folder = policy.folder_of(target)
                    problems.append(
                        f"{path}:{number}: {src_folder} (floor {policy.floor_names[policy.floor_of[src_folder]]}) "
                        f"may not include {target} ({to_folder}, floor "
                        f"{policy.floor_names[policy.floor_of[to_folder]]})")
    return problems


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--policy", default=os.path.join(here, "floors.txt"))
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(here)))
    args = parser.parse_args(argv)
    with open(args.policy, encoding="utf-8") as f:
        policy = read_policy(f.read())
    problems = check(args.root, policy)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the layering of {args.policy}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
