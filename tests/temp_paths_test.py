#!/usr/bin/env python3
"""Every test writes its files into a directory of its own (tests/temp_dir.hpp): a path built from
the temp directory by hand is the same in two checkouts that test at once, and their runs then
overwrite and delete each other's files. Fails naming each file and line that builds one."""
import os
import re
import sys
import unittest

SOURCE = sys.argv[1]
TESTS = os.path.join(SOURCE, "tests")
HELPER = os.path.join(TESTS, "temp_dir.hpp")
BY_HAND = re.compile(r"::testing::TempDir\(\)|temp_directory_path\(|\"/tmp/")


def paths_by_hand(root):
    found = []
    for base, _, files in os.walk(root):
        for name in sorted(files):
            path = os.path.join(base, name)
            if not name.endswith((".cpp", ".hpp")) or path == HELPER:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    if BY_HAND.search(line):
                        found.append(f"{os.path.relpath(path, SOURCE)}:{number}: {line.strip()}")
    return found


class TempPaths(unittest.TestCase):
    def test_no_test_builds_a_temp_path_by_hand(self):
        found = paths_by_hand(TESTS)
        self.assertEqual(found, [], "use lumidrift::test::TempDir (tests/temp_dir.hpp) for:\n" + "\n".join(found))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
