"""vardex: native join and reshape kernels over NumPy arrays.

Nothing is imported here: the native modules under ``vardex._libs`` load on
first use, so callers (and tests) can place their own sibling modules first.
"""
