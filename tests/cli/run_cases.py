"""The end of a test program of this folder: runs the cases named (or all) and turns the
result into CTest's terms."""

import sys
import unittest


def run_cases(module, names):
    """0 when every case passed, 1 when one failed, 77 (CTest's SKIP_RETURN_CODE) when one
    was skipped: a skipped case is reported as a skip, never as a pass."""
    loader = unittest.TestLoader()
    suite = loader.loadTestsFromNames(names, module) if names else loader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    for case, reason in result.skipped:
        print(f"SKIPPED: {case.id()}: {reason}")
    return 77 if result.skipped else 0
