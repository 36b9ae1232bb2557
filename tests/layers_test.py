#!/usr/bin/env python3
"""tools/check-layers.py on small trees: a header of the layer below passes, one above or beside
fails naming the file and line, and so does a link to a library above."""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv[1]
CHECK = os.path.join(SOURCE, "tools", "check-layers.py")


def tree(files):
    d = tempfile.TemporaryDirectory()
    for path, text in files.items():
        full = os.path.join(d.name, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    return d


def check(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


class Layers(unittest.TestCase):
    def test_includes_and_links_that_point_down_pass(self):
        with tree({"sim/board/src/a.cpp": '#include "lumidrift/sim/core/machine.hpp"\n'
                                          '#include "lumidrift/sim/time.hpp"\n',
                   "sim/board/CMakeLists.txt": "add_library(lumidrift_sim_board a.cpp)\n"
                                               "target_link_libraries(lumidrift_sim_board PUBLIC lumidrift_sim_core)\n",
                   "sim/core/CMakeLists.txt": "add_library(lumidrift_sim_core m.cpp)\n"}) as root:
            r = check(root)
            self.assertEqual(r.returncode, 0, r.stdout)

    def test_a_use_above_or_beside_fails_and_says_where(self):
        cases = {
            "up": ('sim/scenario/src/p.cpp', '#include "lumidrift/sim/cli/cli.hpp"\n', "p.cpp:2: scenario includes"),
            "beside": ('sim/web/include/lumidrift/sim/web/w.hpp', '#include "lumidrift/sim/debug/vcd.hpp"\n',
                       "w.hpp:2: web includes"),
        }
        for name, (path, include, expected) in cases.items():
            with self.subTest(name), tree({path: "#pragma once\n" + include}) as root:
                r = check(root)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(expected, r.stdout)

    def test_a_link_to_a_library_above_fails(self):
        with tree({"sim/cli/CMakeLists.txt": "add_library(lumidrift_sim_cli c.cpp)\n",
                   "sim/insight/CMakeLists.txt": "add_library(lumidrift_sim_insight i.cpp)\n"
                                                 "target_link_libraries(lumidrift_sim_insight PUBLIC lumidrift_sim_cli)\n"
                   }) as root:
            r = check(root)
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertIn("insight links lumidrift_sim_cli of cli, a layer above it", r.stdout)

    def test_the_tree_itself_keeps_its_layers(self):
        r = check(SOURCE)
        self.assertEqual(r.returncode, 0, r.stdout)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
