# Every target sets up .venv from PyPI on a fresh machine; the package is
# rebuilt (incrementally, under build/) whenever a source file changes.
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
SOURCES := $(shell find src -type f -not -name '*.pyc') CMakeLists.txt pyproject.toml
BUILD_DEPS := "scikit-build-core>=0.10" "cmake>=3.18" ninja "numpy>=1.26,<2"
# Absolute, so child processes that change directory still find the build.
SANITIZE_SITE := $(CURDIR)/build/sanitize-site
TSAN_SITE := $(CURDIR)/build/tsan-site
# Peer libraries the benchmark compares against: pinned, installed only for
# the bench targets, never needed by the package or its tests.
BENCH_PEERS := "polars==2.2.0" "duckdb==2.0.1"
# The formatter the committed .clang-format is checked with: pinned, since
# each release formats some constructs differently.
FORMAT_TOOL := "clang-format==21.1.8"
CXX_SOURCES := $(shell find src -type f \( -name '*.cpp' -o -name '*.hpp' \))

.PHONY: test format-check format bench bench-check sanitize tsan clean

$(VENV)/.ready: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip
	$(VPY) -m pip install --quiet $(BUILD_DEPS) pytest pytest-xdist
	touch $@

$(VENV)/.installed: $(VENV)/.ready $(SOURCES)
	$(VPY) -m pip install --quiet --no-build-isolation -C cmake.define.VARDEX_WARNINGS_AS_ERRORS=ON ".[test]"
	touch $@

# The suite in as many pytest processes as this process has CPUs, then the
# tests that keep every CPU busy themselves (marked whole_machine), alone.
TEST_WORKERS ?= $(shell $(PYTHON) -c 'import os; print(len(os.sched_getaffinity(0)))')

# The C library hands each large array back to the system as it is freed,
# and the next one comes as fresh pages that the kernel clears: the tests,
# which make and drop arrays of megabytes by the thousand, spent a sixth of
# their CPU time there. Their processes keep freed memory for the next arrays
# instead (up to 32 MiB an array; larger ones still come fresh). A kernel
# that left rows unwritten then shows what the memory held before, which
# differs from process to process, rather than zeros.
# The tests also start hundreds of fresh interpreters that import the test
# modules, and each pytest process rewrites the asserts of every test file it
# collects: both are compiled once, into tests/__pycache__ (ignored by git),
# and read from there afterwards, even where the environment asks for no
# bytecode.
TEST_ENV := MALLOC_MMAP_THRESHOLD_=33554432 MALLOC_TRIM_THRESHOLD_=4294967296 \
	PYTHONDONTWRITEBYTECODE=

test: format-check $(VENV)/.installed
	$(TEST_ENV) $(VPY) -m pytest -q -n $(TEST_WORKERS) -m "not whole_machine"
	$(TEST_ENV) $(VPY) -m pytest -q -m whole_machine

$(VENV)/.format-tool: $(VENV)/.ready Makefile
	$(VPY) -m pip install --quiet $(FORMAT_TOOL)
	touch $@

# Fails when a C++ source differs from what the formatter makes of it.
format-check: $(VENV)/.format-tool
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)

# Rewrites the C++ sources in the committed format.
format: $(VENV)/.format-tool
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)

$(VENV)/.bench-peers: $(VENV)/.ready Makefile
	$(VPY) -m pip install --quiet $(BENCH_PEERS)
	touch $@

# A report: fails only when a kernel crashes or gives wrong rows.
bench: $(VENV)/.installed $(VENV)/.bench-peers
	$(VPY) bench/run.py

# The same run with every bar judged strictly: fails when one is missed.
bench-check: $(VENV)/.installed $(VENV)/.bench-peers
	$(VPY) bench/run.py --check

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, installed
# beside the normal one and put first on the path; leak reports are off since
# the interpreter itself keeps memory until exit.
sanitize: $(VENV)/.ready
	rm -rf $(SANITIZE_SITE)
	$(VPY) -m pip install --quiet --no-build-isolation --no-deps --target $(SANITIZE_SITE) \
		-C cmake.build-type=Debug -C cmake.define.VARDEX_SANITIZE=ON \
		-C cmake.define.VARDEX_WARNINGS_AS_ERRORS=ON .
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		LD_PRELOAD="$$(g++ -print-file-name=libasan.so)" PYTHONPATH=$(SANITIZE_SITE) \
		VARDEX_SANITIZED=1 $(VPY) -m pytest -q -p no:cacheprovider

# ThreadSanitizer build, installed beside the normal one, and the tests of
# the worker threads under it: each runs its calls at 1, 2, 3 and 8 threads,
# a child for each count side by side (up to ~3 GB each), and a reported race
# fails it.
# Left out: a child made by fork, where ThreadSanitizer cannot start threads.
# Up to an hour on a busy machine.
tsan: $(VENV)/.ready
	rm -rf $(TSAN_SITE)
	$(VPY) -m pip install --quiet --no-build-isolation --no-deps --target $(TSAN_SITE) \
		-C build-dir=build/tsan -C cmake.build-type=RelWithDebInfo -C cmake.define.VARDEX_TSAN=ON \
		-C cmake.define.VARDEX_WARNINGS_AS_ERRORS=ON .
	TSAN_OPTIONS=halt_on_error=1:exitcode=66 LD_PRELOAD="$$(g++ -print-file-name=libtsan.so)" \
		PYTHONPATH=$(TSAN_SITE) VARDEX_SANITIZED=1 $(VPY) -m pytest -q -p no:cacheprovider \
		tests/test_workers.py --deselect tests/test_workers.py::test_a_forked_child_starts_its_own_pool

clean:
	rm -rf build $(VENV) tests/__pycache__
