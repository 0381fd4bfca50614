#!/usr/bin/env python3
"""The layering check: every quoted include, and every import of a .proto schema, in the files
under the project's source folders names a file of a target that the includer's target links.

Usage: check_layering.py DATA, where DATA is the JSON that orvanta_layering_data
(cmake/layering.cmake) writes when CMake configures the tree. Prints one line per violation and
exits with 1 when there is any; nothing is compiled.

The target that owns a file, in this order:
  1. the targets that list it among their sources (the generated protobuf headers among them);
  2. for a header, the targets that list the source of the same name beside it;
  3. the library that owns the nearest folder above it: a library owns the folders of the sources
     it lists and the folder that holds them all; so "search/face/x.h" belongs to the library of
     search/face, not to that of search.
     A folder that several libraries share names no owner: its other headers must be listed
     (rule 1), and a header that is not is reported;
  4. for a header that no rule places (one in a benchmark or test folder), every target that
     includes it through its sources.
An include the tree does not hold resolves by its name below an include folder of the sources
("utils/build_constants.h" made at configure time belongs to the library of core/pkg/utils).

What a file may include: a file that a target compiles, and a header of an executable, may use
the target's link closure (its link libraries and, through each, their interface link
libraries; $<LINK_ONLY:...> ones are no usage requirements); a library's header only what the
library passes on to its users (itself and its interface link closure).
"""

import json
import os
import re
import sys
from collections import defaultdict

SOURCE_EXTS = (".c", ".cc", ".cpp", ".cxx")
HEADER_EXTS = (".h", ".hh", ".hpp", ".inc", ".ipp")
SCHEMA_EXT = ".proto"
LIBRARY_TYPES = {"STATIC_LIBRARY", "SHARED_LIBRARY", "MODULE_LIBRARY", "OBJECT_LIBRARY", "INTERFACE_LIBRARY"}
SKIPPED_DIRS = {"node_modules", "dist", ".git"}

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
IMPORT_RE = re.compile(r'^\s*import\s+(?:public\s+|weak\s+)?"([^"]+)"\s*;')


class DataError(Exception):
    pass


def code_kind(path):
    """"source", "header", "schema" or None, for a file name (a configure template "x.cpp.in"
    counts as what it becomes)."""
    name = path[:-3] if path.endswith(".in") else path
    ext = os.path.splitext(name)[1]
    if ext in SOURCE_EXTS:
        return "source"
    if ext in HEADER_EXTS:
        return "header"
    if ext == SCHEMA_EXT:
        return "schema"
    return None


def link_item(item):
    """The target name of a link item and whether it is link-only; None for CMake's own markers."""
    if item.startswith("::@"):
        return None
    m = re.fullmatch(r"\$<LINK_ONLY:([^$<>]+)>", item)
    if m:
        return m.group(1), True
    m = re.fullmatch(r"\$<BUILD_INTERFACE:([^$<>]+)>", item)
    if m:
        return m.group(1), False
    if "$<" in item:
        raise DataError(f"cannot read the link item {item!r}")
    return item, False


class Layering:
    def __init__(self, data):
        self.root = os.path.normpath(data["source_dir"])
        self.build = os.path.normpath(data["binary_dir"])
        self.dirs = [os.path.join(self.root, d) for d in data["dirs"]]
        self.targets = data["targets"]
        self.problems = []
        self.checked = 0

        self.listed = defaultdict(set)  # file -> targets that list it
        self.folders = defaultdict(set)  # folder -> libraries that own it
        for name, t in self.targets.items():
            own = set()
            for src in t["absolute"]:
                if "$<" in src:
                    continue
                src = os.path.normpath(src)
                self.listed[src].add(name)
                if self.in_sources(src):
                    own.add(os.path.dirname(src))
            if t["type"] in LIBRARY_TYPES and own:
                for folder in own | {os.path.commonpath(sorted(own))}:
                    self.folders[folder].add(name)

        # Include folders of the project, those in the source tree first.
        roots = []
        for t in self.targets.values():
            for d in t["includes"] + t["interface_includes"]:
                if "$<" in d:
                    continue
                d = os.path.normpath(d)
                if (self.in_sources(d) or self.in_build(d)) and d not in roots:
                    roots.append(d)
        self.include_roots = sorted(roots, key=lambda d: not self.in_sources(d))
        self.source_roots = [d for d in self.include_roots if self.in_sources(d)]
        self.import_roots = sorted({os.path.normpath(t["import_root"]) for t in self.targets.values()
                                    if t["import_root"]})

        self.iface_memo = {}
        self.closure_memo = {}

    # ---- places ------------------------------------------------------------------------------

    def in_build(self, path):
        return path == self.build or path.startswith(self.build + os.sep)

    def in_sources(self, path):
        return (path == self.root or path.startswith(self.root + os.sep)) and not self.in_build(path)

    def rel(self, path):
        if self.in_sources(path):
            return os.path.relpath(path, self.root)
        return path

    def known(self, path):
        return path in self.listed or os.path.isfile(path)

    # ---- closures ----------------------------------------------------------------------------

    def iface(self, name):
        """The target and what it passes on to its users, by name."""
        if name in self.iface_memo:
            return self.iface_memo[name]
        self.iface_memo[name] = {name}  # a cycle ends here
        out = {name}
        t = self.targets.get(name)
        if t:
            for item in t["interface_link"]:
                parsed = link_item(item)
                if parsed and not parsed[1]:
                    out |= self.iface(parsed[0])
        self.iface_memo[name] = out
        return out

    def closure(self, name):
        """What the target's own sources may use."""
        if name not in self.closure_memo:
            out = set(self.iface(name))
            for item in self.targets[name]["link"]:
                parsed = link_item(item)
                if parsed:
                    out |= self.iface(parsed[0])
            self.closure_memo[name] = out
        return self.closure_memo[name]

    def allowed(self, target, path, kind):
        t = self.targets[target]
        compiled = kind == "source" and path in self.listed and target in self.listed[path]
        if compiled or t["type"] not in LIBRARY_TYPES:
            return self.closure(target)
        return self.iface(target)

    # ---- owners ------------------------------------------------------------------------------

    def folder_owners(self, folder, stop):
        """The libraries of the nearest folder at or above folder (not above stop) that has any."""
        while True:
            if self.folders.get(folder):
                return self.folders[folder], folder
            if folder == stop or len(folder) <= len(stop):
                return set(), None
            folder = os.path.dirname(folder)

    def owners(self, path):
        """(targets, shared folder or None) of a file."""
        if path in self.listed:
            return self.listed[path], None
        if code_kind(path) == "header":
            stem = os.path.splitext(path)[0]
            for ext in SOURCE_EXTS:
                if stem + ext in self.listed:
                    return self.listed[stem + ext], None
        if self.in_sources(path):
            libs, folder = self.folder_owners(os.path.dirname(path), self.root)
            if len(libs) > 1:
                return libs, folder
            return libs, None
        return set(), None

    def owners_by_name(self, name):
        """Owners of an include that is not a file of the source tree, by its name."""
        for root in self.source_roots:
            folder = os.path.normpath(os.path.join(root, os.path.dirname(name)))
            if folder != root and not folder.startswith(root + os.sep):
                continue
            libs, _ = self.folder_owners(folder, root)
            if libs:
                return libs
        return set()

    # ---- includes ----------------------------------------------------------------------------

    def resolve(self, includer, name, kind, includer_owners):
        """(file or None, owners) of an include or import."""
        if kind == "schema":
            roots = [os.path.normpath(self.targets[o]["import_root"]) for o in sorted(includer_owners)
                     if self.targets[o]["import_root"]]
            roots += self.import_roots
        else:
            roots = [os.path.dirname(includer)] + self.include_roots
        for root in roots:
            path = os.path.normpath(os.path.join(root, name))
            if self.known(path):
                owners, _ = self.owners(path)
                if owners or self.in_sources(path):
                    return path, owners
                return path, self.owners_by_name(name)
        return None, self.owners_by_name(name)

    def scan(self):
        files = []
        for d in self.dirs:
            for folder, subdirs, names in os.walk(d):
                subdirs[:] = sorted(s for s in subdirs if s not in SKIPPED_DIRS
                                    and not self.in_build(os.path.join(folder, s)))
                for n in sorted(names):
                    if code_kind(n):
                        files.append(os.path.normpath(os.path.join(folder, n)))
        return files

    def includes(self, path, kind):
        pattern = IMPORT_RE if kind == "schema" else INCLUDE_RE
        out = []
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = pattern.match(line)
                if m:
                    out.append((number, m.group(1)))
        return out

    def check(self):
        files = self.scan()
        owned = {}
        edges = {}
        shared_files = set()
        for path in files:
            owners, shared = self.owners(path)
            if shared:
                shared_files.add(path)
                names = " and ".join(sorted(owners))
                self.problems.append(
                    f"{self.rel(path)}: no single target owns it (its folder {self.rel(shared)} holds {names}): "
                    "list it among the sources of the one it belongs to")
            owned[path] = set(owners)
            kind = code_kind(path)
            edges[path] = [(number, name) + self.resolve(path, name, kind, owners)
                           for number, name in self.includes(path, kind)]

        # Rule 4: a header that no target owns belongs to the targets whose sources include it.
        reached = defaultdict(set)
        for path in files:
            if code_kind(path) != "source" or not owned[path]:
                continue
            stack, seen = [path], set()
            while stack:
                for _, _, included, _ in edges[stack.pop()]:
                    if included in edges and not owned[included] and included not in seen:
                        seen.add(included)
                        stack.append(included)
            for header in seen:
                reached[header] |= owned[path]

        owning = 0
        for path in files:
            if path in shared_files:
                continue
            targets = owned[path] or reached[path]
            if not targets:
                if any(inc_owners for _, _, _, inc_owners in edges[path]):
                    self.problems.append(f"{self.rel(path)}: no target builds it or owns its folder")
                continue
            owning += 1
            kind = code_kind(path)
            what = "import" if kind == "schema" else "include"
            for number, name, _, inc_owners in edges[path]:
                if not inc_owners:
                    continue
                self.checked += 1
                for target in sorted(targets):
                    if inc_owners & self.allowed(target, path, kind):
                        continue
                    how = "links only privately" if inc_owners & self.closure(target) else "does not link"
                    self.problems.append(f'{self.rel(path)}:{number}: {what} "{name}" belongs to '
                                         f'{" or ".join(sorted(inc_owners))}, which {target} {how}')
        if owning == 0:
            self.problems.append("no file of " + ", ".join(self.rel(d) for d in self.dirs) + " belongs to a target")
        return self.problems


def main(argv):
    if len(argv) != 2:
        print("usage: check_layering.py DATA (the layering.json of a configured build folder)", file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            data = json.load(f)
        layering = Layering(data)
        problems = layering.check()
    except (OSError, ValueError, KeyError, DataError) as e:
        print(f"layering: cannot check: {e}", file=sys.stderr)
        return 2
    for p in problems:
        print(p)
    if problems:
        print(f"layering: {len(problems)} problem(s); declare the dependency in CMake "
              "(target_link_libraries) or move the include", file=sys.stderr)
        return 1
    print(f"layering: {layering.checked} includes of {len(layering.targets)} targets checked")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
