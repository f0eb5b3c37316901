"""Runs every kernel on generated inputs beside its NumPy baselines and prints
one table. `--quick` is a fast smoke run on small inputs (bars not judged)."""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import asof  # noqa: E402
import call_overhead  # noqa: E402
import factorized  # noqa: E402
import merge  # noqa: E402
import reshape  # noqa: E402
import siblings  # noqa: E402

SUITES = [siblings, factorized, merge, reshape, asof, call_overhead]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="small inputs, one round, no bars")
    parser.add_argument("--only", default="", help="run only families whose name contains this")
    args = parser.parse_args(argv)
    cases = [c for suite in SUITES for c in suite.cases(args.quick) if args.only in c.family]
    rounds, budget = (1, 0.0) if args.quick else (7, 0.05)
    missed = harness.run(cases, rounds, budget, check_bars=not args.quick)
    if not args.quick:
        print(f"\nbars missed: {missed}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
