#!/usr/bin/env python3
"""The names ctest lists: each a test's own words, stable from build to build, short enough for a
line of `make test` on a terminal. A parameterised case named after its printed value (bytes that
hold addresses, quoted text) is the fault this guards against."""
import re
import subprocess
import sys
import unittest

BUILD = sys.argv[1]
CTEST = sys.argv[2]
NAME = re.compile(r"^[A-Za-z0-9_]+(/[A-Za-z0-9_]+)?\.[A-Za-z0-9_]+(/[A-Za-z0-9_]+)?$|^[a-z0-9_]+$")
LONGEST = 100  # characters: the test's sentence, its table's prefix and the case


class TestNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        listing = subprocess.run([CTEST, "--test-dir", BUILD, "-N"], check=True, capture_output=True, text=True)
        cls.names = [m.group(1) for m in re.finditer(r"^\s*Test\s+#\d+: (.*)$", listing.stdout, re.M)]

    def test_there_are_names(self):
        self.assertGreater(len(self.names), 100)

    def test_every_name_is_words_not_a_printed_value(self):
        bad = [n for n in self.names if not NAME.match(n)]
        self.assertEqual(bad, [], "name the cases of these tables with a generator of their own words")

    def test_every_name_is_short(self):
        long = [n for n in self.names if len(n) > LONGEST]
        self.assertEqual(long, [], f"names longer than {LONGEST} characters")

    def test_names_are_unique(self):
        self.assertEqual(len(set(self.names)), len(self.names))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
