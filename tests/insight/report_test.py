#!/usr/bin/env python3
"""make report as a user runs it: the page against a baseline with known differences."""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE, FIRMWARE_DIR, SIM = sys.argv[1:4]


class Report(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.out = os.path.join(cls.dir.name, "report")
        with open(os.path.join(SOURCE, "tools", "report-baseline.json")) as f:
            baseline = json.load(f)
        cls.changed = dict(baseline)
        # A baseline where the image was 10 bytes smaller, had a function the build lacks and lacked one.
        cls.changed["flash.total"] = baseline["flash.total"] - 10
        cls.changed["flash.function.a_function_that_went"] = 40
        cls.fresh = [k for k in baseline if k.startswith("flash.function.")][0]
        del cls.changed[cls.fresh]
        # A baseline that names a C++ function in its mangled form, as the profile once did.
        cls.cxx = max((k for k in baseline if k.startswith("cycles.pass.") and "(" in k), key=len)
        mangled = [line.split()[-1] for line in subprocess.run(
            ["arm-none-eabi-nm", os.path.join(FIRMWARE_DIR, "lumidrift.elf")], capture_output=True, text=True,
            check=True).stdout.splitlines() if line.split()[-1].startswith("_Z")]
        demangled = subprocess.run(["arm-none-eabi-c++filt"], input="\n".join(mangled) + "\n", capture_output=True,
                                   text=True, check=True).stdout.splitlines()
        cls.mangled = dict(zip(demangled, mangled))[cls.cxx[len("cycles.pass."):]]
        cls.changed["cycles.pass." + cls.mangled] = cls.changed.pop(cls.cxx)
        cls.baseline = os.path.join(cls.dir.name, "baseline.json")
        with open(cls.baseline, "w") as f:
            json.dump(cls.changed, f)
        cls.result = subprocess.run(
            [sys.executable, os.path.join(SOURCE, "tools", "report.py"), "--firmware-dir", FIRMWARE_DIR, "--sim", SIM,
             "--baseline", cls.baseline, "--out", cls.out], capture_output=True, text=True)

    def test_runs_and_writes_the_page(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        for name in ("report.txt", "index.html", "report.json"):
            self.assertTrue(os.path.getsize(os.path.join(self.out, name)) > 0, name)

    def test_differences_from_the_baseline_are_shown(self):
        text = self.result.stdout
        with open(os.path.join(self.out, "report.json")) as f:
            total = json.load(f)["flash.total"]
        self.assertRegex(text, rf"\n  total +{total} +{total - 10} +\+10\n")
        self.assertRegex(text, r"function\.a_function_that_went +40 +gone")
        self.assertRegex(text, re.escape(self.fresh[len("flash."):]) + r" +[0-9]+ +new")

    def test_a_function_is_one_row_whatever_form_its_name_came_in(self):
        text = self.result.stdout
        name = self.cxx[len("cycles."):]
        self.assertGreater(len(name), 64, "a name longer than the column used to be")
        self.assertRegex(text, r"\n  " + re.escape(name) + r" +[0-9]+ +[0-9]+ +(\+|-)?[0-9]*\n")
        self.assertNotIn(self.mangled, text)

    def test_measured_stack_is_within_the_static_worst_case(self):
        with open(os.path.join(self.out, "report.json")) as f:
            numbers = json.load(f)
        self.assertGreater(numbers["stack.measured"], 0)
        self.assertLessEqual(numbers["stack.measured.plain"], numbers["stack.static.worst"])
        self.assertGreater(numbers["cycles.pass.mapValue"], 0)
        self.assertGreater(numbers["cycles.bringup"], 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
