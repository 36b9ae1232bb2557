#!/usr/bin/python3
"""Reads a JUnit report with junitparser, as CI tools read it, and prints one line per suite and
per case: 'suite NAME tests=N failures=N errors=N skipped=N', 'case NAME passed|failure|error|skipped
MESSAGE'."""
import sys

from junitparser import Error, Failure, JUnitXml, Skipped

sys.stdout.reconfigure(encoding="utf-8")
xml = JUnitXml.fromfile(sys.argv[1])
for suite in xml:
    print(f"suite {suite.name} tests={suite.tests} failures={suite.failures} errors={suite.errors} skipped={suite.skipped}")
    for case in suite:
        kind, message = "passed", ""
        for r in case.result:
            if isinstance(r, Failure):
                kind, message = "failure", r.message
            elif isinstance(r, Error):
                kind, message = "error", r.message
            elif isinstance(r, Skipped):
                kind, message = "skipped", r.message
        print(f"case {case.name} {kind} {message}".rstrip())
