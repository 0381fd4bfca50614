#!/usr/bin/env python3
"""Tests of check_layering.py on a small project that CMake configures (nothing is built): the
tree as made passes; each planted include fails with the includer, the include and the missing
dependency named.

The CMake that configures the fixture: $ORVANTA_CMAKE, with the generator of $ORVANTA_CMAKE_GENERATOR
(CTest sets both to those of the main tree); else cmake and its default generator.
"""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(SCRIPTS)
CHECKER = os.path.join(SCRIPTS, "check_layering.py")

# base <- store <- store/face; net (client) <- net_wire, which links base privately; observers is
# header only; schema <- listing are protobuf schemas; tool is an executable beside its header.
FILES = {
    "CMakeLists.txt": """
cmake_minimum_required(VERSION 3.25)
project(fixture LANGUAGES CXX)
find_package(Protobuf REQUIRED)
include(@REPO@/cmake/orvanta.cmake)
include(@REPO@/cmake/layering.cmake)

file(WRITE ${CMAKE_BINARY_DIR}/generated/base/version.h "#pragma once\\n")
orvanta_component(base SOURCES core/pkg/base/base.cpp)
target_include_directories(orvanta_base PUBLIC ${CMAKE_BINARY_DIR}/generated)
orvanta_component(store SOURCES core/pkg/store/store.cpp DEPS orvanta_base)
add_subdirectory(core/pkg/store/face)
orvanta_component(net_wire SOURCES core/pkg/net/wire.cpp)
target_link_libraries(orvanta_net_wire PRIVATE orvanta_base)
orvanta_component(net SOURCES core/pkg/net/client.cpp DEPS orvanta_net_wire)
orvanta_header_library(observers HEADERS core/pkg/observers/observer.h DEPS orvanta_base)
add_subdirectory(core/pkg/schema)
add_subdirectory(core/pkg/listing)
add_executable(store_test core/pkg/store/store_test.cpp)
target_link_libraries(store_test PRIVATE orvanta_face)
add_executable(tool tools/tool.cpp)
target_link_libraries(tool PRIVATE orvanta_base)

orvanta_layering_data(OUTPUT ${CMAKE_BINARY_DIR}/layering.json DIRS core/pkg tools)
""",
    "core/pkg/base/base.h": '#pragma once\n',
    "core/pkg/base/base.cpp": '#include "base/base.h"\n#include "base/version.h"\n',
    "core/pkg/store/store.h": '#pragma once\n#include "base/base.h"\n',
    "core/pkg/store/store.cpp": '#include "store/store.h"\n',
    "core/pkg/store/store_testing.h": '#pragma once\n#include "store/store.h"\n',
    "core/pkg/store/store_test.cpp":
        '#include "store/face/face.h"\n#include "store/store_testing.h"\n#include "base/base.h"\n',
    "core/pkg/store/face/CMakeLists.txt": "orvanta_component(face SOURCES face.cpp DEPS orvanta_store)\n",
    "core/pkg/store/face/face.h": '#pragma once\n#include "store/store.h"\n',
    "core/pkg/store/face/face.cpp": '#include "face.h"\n#include "base/base.h"\n',
    "core/pkg/net/wire.h": '#pragma once\n',
    "core/pkg/net/wire.cpp": '#include "net/wire.h"\n#include "base/base.h"\n',
    "core/pkg/net/client.h": '#pragma once\n#include "net/wire.h"\n',
    "core/pkg/net/client.cpp": '#include "net/client.h"\n',
    "core/pkg/observers/observer.h": '#pragma once\n#include "base/base.h"\n',
    "core/pkg/schema/CMakeLists.txt": "orvanta_proto_library(schema PROTOS kinds.proto)\n",
    "core/pkg/schema/kinds.proto": 'syntax = "proto3";\npackage fixture;\nenum Kind { KIND_NONE = 0; }\n',
    "core/pkg/listing/CMakeLists.txt":
        "orvanta_proto_library(listing PROTOS listing.proto SOURCES listing.cpp DEPS orvanta_schema)\n",
    "core/pkg/listing/listing.proto":
        'syntax = "proto3";\npackage fixture;\nimport "schema/kinds.proto";\nmessage Item { Kind kind = 1; }\n',
    "core/pkg/listing/listing.cpp": '#include "listing/listing.pb.h"\n#include "schema/kinds.pb.h"\n',
    "tools/tool_helper.h": '#pragma once\n#include "base/base.h"\n',
    "tools/tool.cpp": '#include "tool_helper.h"\n',
}


class CheckLayeringTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="layering-")
        cls.src = os.path.join(cls.tmp.name, "src")
        build = os.path.join(cls.tmp.name, "build")
        for name, text in FILES.items():
            path = os.path.join(cls.src, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text.replace("@REPO@", REPO))
        command = [os.environ.get("ORVANTA_CMAKE", "cmake"), "-S", cls.src, "-B", build]
        if os.environ.get("ORVANTA_CMAKE_GENERATOR"):
            command += ["-G", os.environ["ORVANTA_CMAKE_GENERATOR"]]
        done = subprocess.run(command, capture_output=True, text=True, timeout=300)
        if done.returncode != 0:
            cls.tmp.cleanup()
            raise RuntimeError("configuring the fixture failed:\n" + done.stdout + done.stderr)
        cls.data = os.path.join(build, "layering.json")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check(self):
        done = subprocess.run([sys.executable, CHECKER, self.data], capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout.splitlines()

    def plant(self, name, text):
        """Appends text to a fixture file (creating it) until the test ends; gives the number of
        the first line added."""
        path = os.path.join(self.src, name)
        old = None
        if os.path.exists(path):
            with open(path) as f:
                old = f.read()
        with open(path, "a") as f:
            f.write(text)
        self.addCleanup(self.restore, path, old)
        return (old or "").count("\n") + 1

    @staticmethod
    def restore(path, old):
        if old is None:
            os.remove(path)
        else:
            with open(path, "w") as f:
                f.write(old)

    def test_the_fixture_as_made_passes(self):
        rc, out = self.check()
        self.assertEqual(rc, 0, out)
        self.assertRegex(out[-1], r"^layering: \d+ includes of \d+ targets checked$")

    def test_includes_that_the_links_allow_pass(self):
        # Through a dependency's dependency, from a header-only library and a test binary, and a
        # header that a program's source includes beside it.
        self.plant("core/pkg/store/face/face.cpp", '#include "base/version.h"\n#include "store/store_testing.h"\n')
        self.plant("core/pkg/observers/observer.h", '#include "base/version.h"\n')
        self.plant("core/pkg/store/store_test.cpp", '#include "store/face/face.h"\n')
        self.plant("tools/tool_helper.h", '#include "base/version.h"\n')
        rc, out = self.check()
        self.assertEqual(rc, 0, out)

    def test_a_planted_include_fails_naming_includer_include_and_missing_dependency(self):
        cases = [
            # (file, include, the line expected after "file:line: ")
            ("core/pkg/base/base.h", "store/store.h",
             'include "store/store.h" belongs to orvanta_store, which orvanta_base does not link'),
            # The nearest folder decides: store/face is a component of its own.
            ("core/pkg/store/store.cpp", "store/face/face.h",
             'include "store/face/face.h" belongs to orvanta_face, which orvanta_store does not link'),
            # A test file is checked against its binary's links.
            ("core/pkg/store/store_test.cpp", "net/client.h",
             'include "net/client.h" belongs to orvanta_net, which store_test does not link'),
            # A header of one of two libraries in one folder, found by its source's name.
            ("core/pkg/store/face/face.cpp", "net/wire.h",
             'include "net/wire.h" belongs to orvanta_net_wire, which orvanta_face does not link'),
            # A private link is not passed on: not to the library's headers, not to its users.
            ("core/pkg/net/wire.h", "base/base.h",
             'include "base/base.h" belongs to orvanta_base, which orvanta_net_wire links only privately'),
            ("core/pkg/net/client.cpp", "base/base.h",
             'include "base/base.h" belongs to orvanta_base, which orvanta_net does not link'),
            # A header-only library's header.
            ("core/pkg/observers/observer.h", "store/store.h",
             'include "store/store.h" belongs to orvanta_store, which orvanta_observers does not link'),
            # Generated headers: a protobuf header by its target's list, one made at configure time
            # and one not made at all by the folder of its name.
            ("core/pkg/store/store.cpp", "schema/kinds.pb.h",
             'include "schema/kinds.pb.h" belongs to orvanta_schema, which orvanta_store does not link'),
            ("core/pkg/listing/listing.cpp", "base/version.h",
             'include "base/version.h" belongs to orvanta_base, which orvanta_listing does not link'),
            ("core/pkg/base/base.cpp", "store/not_made_yet.h",
             'include "store/not_made_yet.h" belongs to orvanta_store, which orvanta_base does not link'),
            # A header that no target owns is checked for the programs that include it.
            ("tools/tool_helper.h", "store/store.h",
             'include "store/store.h" belongs to orvanta_store, which tool does not link'),
        ]
        for name, include, want in cases:
            with self.subTest(file=name, include=include):
                line = self.plant(name, f'#include "{include}"\n')
                rc, out = self.check()
                self.assertEqual(rc, 1, out)
                self.assertEqual(out, [f"{name}:{line}: {want}"])
                self.doCleanups()

    def test_a_planted_schema_import_fails(self):
        line = self.plant("core/pkg/schema/kinds.proto", 'import "listing/listing.proto";\n')
        rc, out = self.check()
        self.assertEqual(rc, 1, out)
        self.assertEqual(out, [f'core/pkg/schema/kinds.proto:{line}: import "listing/listing.proto" '
                               "belongs to orvanta_listing, which orvanta_schema does not link"])

    def test_a_header_in_a_folder_of_two_libraries_must_be_listed(self):
        self.plant("core/pkg/net/extra.h", '#pragma once\n#include "store/store.h"\n')
        rc, out = self.check()
        self.assertEqual(rc, 1, out)
        self.assertEqual(out, ["core/pkg/net/extra.h: no single target owns it (its folder core/pkg/net holds "
                               "orvanta_net and orvanta_net_wire): list it among the sources of the one it belongs to"])

    def test_every_violation_of_a_file_is_reported(self):
        line = self.plant("core/pkg/base/base.cpp", '#include "store/store.h"\n#include "net/client.h"\n')
        rc, out = self.check()
        self.assertEqual(rc, 1, out)
        self.assertEqual(out, [
            f'core/pkg/base/base.cpp:{line}: include "store/store.h" belongs to orvanta_store, '
            "which orvanta_base does not link",
            f'core/pkg/base/base.cpp:{line + 1}: include "net/client.h" belongs to orvanta_net, '
            "which orvanta_base does not link",
        ])


if __name__ == "__main__":
    unittest.main()
