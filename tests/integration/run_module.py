#!/usr/bin/env python3
"""Runs one unittest module for ctest, so that a test that did not run is not counted as
passed: any skip makes the module exit 77, which ctest (SKIP_RETURN_CODE) reports as
skipped; under CI=true a skip fails it instead, since there every service is meant to be
there. Each skipped test is printed as "SKIPPED <test id>: <reason>" (scripts/run-tests
lists them at the end).

    python3 run_module.py MODULE      (from the module's directory)
"""
import os
import sys
import unittest

SKIP_RETURN_CODE = 77


def main(argv):
    if len(argv) != 2:
        print("usage: run_module.py MODULE", file=sys.stderr)
        return 2
    sys.path.insert(0, os.getcwd())
    suite = unittest.defaultTestLoader.loadTestsFromName(argv[1])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    for test, reason in result.skipped:
        print(f"SKIPPED {test.id()}: {reason}", flush=True)
    if not result.wasSuccessful() or result.testsRun == 0:
        return 1
    if result.skipped:
        if os.environ.get("CI") == "true":
            print(f"CI=true: {len(result.skipped)} test(s) could not run their services, which counts as a failure",
                  flush=True)
            return 1
        return SKIP_RETURN_CODE
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
