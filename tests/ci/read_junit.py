#!/usr/bin/python3
"""Reads a JUnit XML file with junitparser, the reader CI tools use, and prints
what it understood as JSON: the totals and every suite with its cases.

    read_junit.py FILE

Exits 1 when junitparser cannot read the file, or when a suite's counts do not
match its cases (a CI server would then show wrong numbers).
"""
import json
import sys

from junitparser import Error, Failure, JUnitXml, Skipped, TestSuite

try:
    xml = JUnitXml.fromfile(sys.argv[1])
except Exception as e:  # junitparser raises whatever its XML parser raised
    print(f"junitparser cannot read {sys.argv[1]}: {e}", file=sys.stderr)
    sys.exit(1)

suites = [xml] if isinstance(xml, TestSuite) else list(xml)
problems = []
out = {"suites": []}
for suite in suites:
    cases = []
    for case in suite:
        results = case.result or []
        cases.append({
            "name": case.name,
            "classname": case.classname,
            "failed": any(isinstance(r, (Failure, Error)) for r in results),
            "skipped": any(isinstance(r, Skipped) for r in results),
            "messages": [r.message for r in results if r.message],
        })
    failed = sum(c["failed"] for c in cases)
    if suite.tests != len(cases) or suite.failures + suite.errors != failed:
        problems.append(f"suite {suite.name!r} says tests={suite.tests} failures={suite.failures} "
                        f"errors={suite.errors}, its cases: {len(cases)} with {failed} failed")
    out["suites"].append({"name": suite.name, "tests": suite.tests, "failures": suite.failures,
                          "errors": suite.errors, "cases": cases})
out["tests"] = sum(s["tests"] for s in out["suites"])
out["failures"] = sum(s["failures"] + s["errors"] for s in out["suites"])
print(json.dumps(out, indent=2))
if problems:
    print("\n".join(problems), file=sys.stderr)
    sys.exit(1)
