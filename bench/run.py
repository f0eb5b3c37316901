"""Runs every kernel on generated inputs beside its NumPy baselines and its
peers (other libraries doing the same job, when installed) and prints one
table that opens with the setting of the run.

The run is a report: it fails only when a kernel, baseline or peer raises or
gives other rows than the kernel. `--check` also judges every bar strictly
and fails when one is missed. `--quick` is a fast smoke run on small inputs."""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import asof  # noqa: E402
import asof_by  # noqa: E402
import call_overhead  # noqa: E402
import factorized  # noqa: E402
import merge  # noqa: E402
import reshape  # noqa: E402
import siblings  # noqa: E402

SUITES = [siblings, factorized, merge, reshape, asof, asof_by, call_overhead]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small inputs, one round")
    parser.add_argument("--only", default="", help="run only families whose name contains this")
    parser.add_argument("--check", action="store_true",
                        help="judge every bar strictly: exit 1 when one is missed")
    parser.add_argument("--times", action="store_true",
                        help="after the table, where each case's wall time went, by stage")
    args = parser.parse_args(argv)
    cases = [c for suite in SUITES for c in suite.cases(args.quick) if args.only in c.family]
    rounds, budget = (1, 0.0) if args.quick else (5, 0.05)
    start = time.monotonic()
    tally = harness.run(cases, rounds, budget, strict=args.check, times=args.times)
    minutes, seconds = divmod(round(time.monotonic() - start), 60)
    print()
    bars = f"bars: {tally.met} met, {tally.missed} missed"
    if not args.check:
        bars = f"bars: {tally.met} met, {tally.near} near, {tally.missed} missed (judged only with --check)"
    if tally.unjudged:
        bars += f"; {tally.unjudged} on peers not installed"
    print(bars)
    print(f"run time: {minutes} min {seconds} s")
    if tally.failed:
        print(f"FAILED: {tally.failed} case{'s' * (tally.failed != 1)} raised or gave other rows"
              " than the kernel (tracebacks on stderr)")
    return 1 if tally.failed or (args.check and tally.missed) else 0


if __name__ == "__main__":
    sys.exit(main())
