"""Runs one end-to-end test module as ctest does: its exit status is 0 when
every test passed, 1 when one failed, and 77 (which ctest reports as
skipped) when every test of the module was skipped, for a prerequisite it
lacks (root to mount a file system, say); the skip messages name it."""
import sys
import unittest

SKIPPED = 77


def main(module):
    suite = unittest.defaultTestLoader.loadTestsFromName(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        for test, reason in result.skipped:
            print(f"skipped {test.id()}: {reason}", file=sys.stderr)
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
