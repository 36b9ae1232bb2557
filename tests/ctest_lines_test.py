#!/usr/bin/env python3
"""tools/ctest-lines.py on a small test tree run by the real ctest: passed tests' lines fit 80
columns, a failed test keeps its line and its output, the summary and ctest's exit code stay."""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE, CTEST = sys.argv[1:3]
LONG = "Table/AVeryLongSuiteNameForTheTable.AndATestWhoseNameIsASentenceThatGoesOnAndOn/the_case_at_the_end"


class CtestLines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        with open(os.path.join(cls.dir.name, "CTestTestfile.cmake"), "w") as f:
            f.write(f'add_test("{LONG}" "true")\n')
            f.write('add_test("short" "true")\n')
            f.write(f'add_test("{LONG}_fails" "sh" "-c" "echo what went wrong; exit 3")\n')
        cls.run_ = subprocess.run(
            [sys.executable, os.path.join(SOURCE, "tools", "ctest-lines.py"), CTEST, "--test-dir", cls.dir.name,
             "--output-on-failure", "-j", "2"], capture_output=True, text=True)
        cls.lines = cls.run_.stdout.splitlines()

    def test_exit_code_is_ctests(self):
        self.assertEqual(self.run_.returncode, 8, self.run_.stdout)  # ctest's code for failed tests

    def test_passed_lines_fit_eighty_columns_and_keep_both_ends(self):
        passed = [l for l in self.lines if l.endswith(" sec") and "Passed" in l]
        self.assertEqual(len(passed), 2, self.run_.stdout)
        for line in passed:
            self.assertLessEqual(len(line), 80, line)
        long = [l for l in passed if "\u2026" in l]
        self.assertEqual(len(long), 1, passed)
        self.assertIn("Table/AVeryLong", long[0])
        self.assertIn("the_case_at_the_end ", long[0])

    def test_a_failed_test_keeps_its_line_its_output_and_the_summary(self):
        text = self.run_.stdout
        self.assertRegex(text, r"Test +#3: " + LONG + r"_fails \.+\*\*\*Failed")
        self.assertIn("what went wrong", text)
        self.assertIn("67% tests passed, 1 tests failed out of 3", text)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
