# quorl front door: `make demo` and `make test` set up a fresh Debian machine.
#
#   deps     install what is missing (apt: gtest, benchmark, cmake, g++; pip: cffi,
#            pytest, numpy, pandas, setuptools, wheel, matplotlib, and for the tests
#            of quorl.dask and Arrow: pyarrow, dask[dataframe], distributed)
#   deps-core  install only what the package needs to build and run (apt: g++; pip:
#            cffi, numpy, setuptools, wheel): what `install` and `demo` take
#   build    CMake configure + build of the core and the GoogleTest suite in build/
#   install  pip install of the Python package quorl (builds quorl._quorl_cffi); needs
#            deps-core only
#   lint     ruff (pyproject.toml) over the Python code, mypy over python/quorl and
#            clang-format --dry-run over the C++ sources; any finding fails it.
#            Installs the three first (pip: ruff, mypy; apt: clang-format)
#   test     lint, deps, build, ctest, install, pytest; then the C++ tests again under
#            AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), and a
#            short libFuzzer smoke of every fuzz target (FUZZ_SMOKE_SECONDS each)
#   check-asan-cpp  the sanitizer pass of `test` alone
#   check-asan      the Python tests against a module built with ASan and UBSan
#   check-tsan      the threads test under ThreadSanitizer (build-tsan/)
#   fuzz     clang + libFuzzer build in build-fuzz/, seeds from fuzz/gen_corpus,
#            then every target for FUZZ_SECONDS (default 60) each
#   demo     install, then `quorl demo` (writes a sample file and queries it): no test
#            or benchmark dependency
#   bench    Release build with -DQUORL_BUILD_BENCH=ON in build-bench/, run every benchmark,
#            then install and run the Python benchmark (bench/python_bench.py), then
#            bench-deps and the side-by-side comparison (bench/compare.py), which
#            regenerates bench/RESULTS.md and bench/*.png
#   bench-deps  pip install of the comparison's peers (BENCH_PY_PACKAGES); one that
#            cannot be installed is reported and left out of the comparison
#   format   clang-format -i over the C++ sources (FORMAT_DIRS)
#   clean    remove build trees and build products

PYTHON ?= python3
PIP := $(PYTHON) -m pip
JOBS ?= 2
BUILD_DIR := build
BENCH_DIR := build-bench
ASAN_DIR := build-asan
TSAN_DIR := build-tsan
FUZZ_DIR := build-fuzz
ASAN_PY_DIR := build-asan-py
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 5
# One list of fuzz targets for this file and CMake.
FUZZ_TARGETS := $(shell sed -e 's/\#.*//' fuzz/targets.txt)
SANITIZERS := address,undefined

# What the package needs to build (a C++ compiler, cffi, setuptools, wheel) and run (numpy).
CORE_APT_PACKAGES := g++
CORE_PY_MODULES := cffi numpy setuptools wheel
# The tests and benchmarks add these.
APT_PACKAGES := googletest libgtest-dev libbenchmark-dev cmake $(CORE_APT_PACKAGES)
# libFuzzer comes with clang's runtime library package.
FUZZ_APT_PACKAGES := clang libclang-rt-dev
PY_MODULES := $(CORE_PY_MODULES) pytest pandas matplotlib
# Optional peers the tests exercise (quorl.dask, Arrow, URLs and a local S3 server):
# import name=pip requirement.
PY_TEST_PACKAGES := pyarrow=pyarrow dask.dataframe=dask[dataframe] distributed=distributed \
  fsspec=fsspec s3fs=s3fs moto.server=moto[server]
FORMAT_DIRS := $(wildcard src include tests/cpp bench fuzz)
# The checkers, pinned so that a new release's rules do not fail a run by surprise.
LINT_PY_PACKAGES := ruff==0.17.7 mypy==2.4.1
LINT_APT_PACKAGES := clang-format

# Root installs directly; anyone else goes through sudo.
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
export DEBIAN_FRONTEND := noninteractive
export PIP_DISABLE_PIP_VERSION_CHECK := 1
export PIP_ROOT_USER_ACTION := ignore

# pip refuses to touch an externally managed interpreter (PEP 668) unless told to;
# elsewhere (pyenv, venv) plain pip works and the flag is not passed.
PIP_BREAK := $(shell $(PYTHON) -c "import os, sys, sysconfig; \
  m = os.path.join(sysconfig.get_path('stdlib'), 'EXTERNALLY-MANAGED'); \
  print('--break-system-packages' if sys.prefix == sys.base_prefix and os.path.exists(m) else '')" \
  2>/dev/null)

.PHONY: all deps deps-core deps-fuzz deps-lint build install lint test demo bench bench-deps format clean \
        check-asan-cpp check-asan check-tsan fuzz fuzz-smoke fuzz-build

all: build

deps-fuzz:
	@$(MAKE) --no-print-directory deps APT_PACKAGES="$(APT_PACKAGES) $(FUZZ_APT_PACKAGES)"

deps-core:
	@$(MAKE) --no-print-directory deps APT_PACKAGES="$(CORE_APT_PACKAGES)" \
	  PY_MODULES="$(CORE_PY_MODULES)" PY_TEST_PACKAGES=

deps:
	@missing=""; \
	for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "deps: apt-get install$$missing"; \
	  $(SUDO) apt-get update -qq && $(SUDO) apt-get install -y -qq $$missing; \
	fi
	@missing=""; \
	for m in $(PY_MODULES); do $(PYTHON) -c "import $$m" >/dev/null 2>&1 || missing="$$missing $$m"; done; \
	if [ -n "$$missing" ]; then \
	  echo "deps: pip install$$missing"; \
	  $(PIP) install -q $$missing || $(PIP) install -q --break-system-packages $$missing; \
	fi
	@missing=""; \
	for p in $(PY_TEST_PACKAGES); do $(PYTHON) -c "import $${p%%=*}" >/dev/null 2>&1 || \
	  missing="$$missing $${p#*=}"; done; \
	if [ -n "$$missing" ]; then \
	  echo "deps: pip install$$missing"; \
	  $(PIP) install -q $(PIP_BREAK) $$missing || exit 1; \
	fi

deps-lint:
	@$(MAKE) --no-print-directory deps APT_PACKAGES="$(APT_PACKAGES) $(LINT_APT_PACKAGES)"
	@for p in $(LINT_PY_PACKAGES); do \
	  $(PYTHON) -c "import importlib.metadata as m, sys; n, v = sys.argv[1].split('=='); \
	    sys.exit(m.version(n) != v)" $$p >/dev/null 2>&1 && continue; \
	  echo "deps-lint: pip install $$p"; \
	  $(PIP) install -q $(PIP_BREAK) $$p || exit 1; \
	done

# Ruff, mypy and the format check: each runs, and any finding fails the target.
lint: deps-lint
	@$(PYTHON) setup.py -q --version >/dev/null  # writes python/quorl/_version.py
	@status=0; \
	echo "== ruff"; $(PYTHON) -m ruff check . || status=1; \
	echo "== mypy"; $(PYTHON) -m mypy || status=1; \
	echo "== clang-format"; \
	find $(FORMAT_DIRS) -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) \
	  -print0 | xargs -0 -r clang-format --dry-run -Werror || status=1; \
	exit $$status

build: deps
	cmake -S . -B $(BUILD_DIR)
	cmake --build $(BUILD_DIR) -j$(JOBS)

install: deps-core
	$(PIP) install -q --no-build-isolation $(PIP_BREAK) .

test: lint deps build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)
	$(MAKE) --no-print-directory check-asan-cpp
	$(MAKE) --no-print-directory fuzz-smoke
	$(MAKE) --no-print-directory install
	$(PYTHON) -m pytest -q tests/python

# The C++ tests (fault injection, sweeps and fuzz replays included) with
# ASan, LeakSanitizer and UBSan; any report fails the run.
check-asan-cpp: deps
	cmake -S . -B $(ASAN_DIR) -DQUORL_SANITIZE=$(SANITIZERS)
	cmake --build $(ASAN_DIR) -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j$(JOBS)

# The Python tests against the extension built with ASan and UBSan. The
# interpreter is not instrumented: the runtime is preloaded and leak
# detection is off (the interpreter keeps what it allocates until exit).
check-asan: deps
	rm -rf $(ASAN_PY_DIR)
	mkdir -p $(ASAN_PY_DIR)
	$(PYTHON) setup.py -q --version >/dev/null  # writes python/quorl/_version.py
	cp -r python/quorl $(ASAN_PY_DIR)/
	rm -f $(ASAN_PY_DIR)/quorl/_quorl_cffi.*
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 \
	  CFLAGS="-fsanitize=$(SANITIZERS) -fno-sanitize-recover=all -fno-omit-frame-pointer" \
	  LDFLAGS="-fsanitize=$(SANITIZERS)" \
	  $(PYTHON) setup.py -q build_ext --build-lib $(ASAN_PY_DIR) --build-temp $(ASAN_PY_DIR)/tmp
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  PYTHONPATH=$(CURDIR)/$(ASAN_PY_DIR) $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

# Several threads, each with its own reader, writer or store, under TSan.
check-tsan: deps
	cmake -S . -B $(TSAN_DIR) -DQUORL_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j$(JOBS) --target quorl_tests
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_DIR)/quorl_tests --gtest_filter='Threads*'

# libFuzzer: clang, ASan and UBSan; seeds written by fuzz/gen_corpus.cpp from
# real files; every target runs FUZZ_SECONDS. New inputs stay in
# $(FUZZ_DIR)/corpus; an input that fails is written to $(FUZZ_DIR)/crashes
# and belongs in fuzz/regressions/<target>/, where ctest replays it.
fuzz-build: deps-fuzz
	CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DQUORL_FUZZ=ON -DQUORL_BUILD_TESTS=OFF \
	  -DQUORL_SANITIZE=$(SANITIZERS)
	cmake --build $(FUZZ_DIR) -j$(JOBS)
	$(FUZZ_DIR)/fuzz_gen_corpus $(FUZZ_DIR)/seeds

fuzz: fuzz-build
	@$(MAKE) --no-print-directory fuzz-run RUN_SECONDS=$(FUZZ_SECONDS) SEED=0

# A fixed seed keeps CI's short run the same from one run to the next.
fuzz-smoke: fuzz-build
	@$(MAKE) --no-print-directory fuzz-run RUN_SECONDS=$(FUZZ_SMOKE_SECONDS) SEED=1

fuzz-run:
	@mkdir -p $(FUZZ_DIR)/crashes
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t fuzz/regressions/$$t; \
	  echo "== fuzz $$t ($(RUN_SECONDS) s)"; \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(FUZZ_DIR)/fuzz_$$t -max_total_time=$(RUN_SECONDS) -seed=$(SEED) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_DIR)/crashes/$$t- -rss_limit_mb=4096 \
	    $(FUZZ_DIR)/corpus/$$t $(FUZZ_DIR)/seeds/$$t fuzz/regressions/$$t \
	    > $(FUZZ_DIR)/$$t.log 2>&1 || { tail -n 60 $(FUZZ_DIR)/$$t.log; exit 1; }; \
	  grep -E '^stat::number_of_executed_units|^Done' $(FUZZ_DIR)/$$t.log | tr '\n' ' '; echo; \
	done

demo: install
	$(PYTHON) -m quorl demo

# The comparison's peers (Parquet through pyarrow, DuckDB, SZ3, ZFP, pcodec),
# its plots, and the package whose weather data it reads.
BENCH_PY_PACKAGES := pyarrow duckdb pysz zfpy pcodec matplotlib pvlib pmdarima

bench-deps: deps
	@for p in $(BENCH_PY_PACKAGES); do \
	  $(PYTHON) -c "import importlib.metadata as m; m.version('$$p')" >/dev/null 2>&1 && continue; \
	  echo "bench-deps: pip install $$p"; \
	  $(PIP) install -q $(PIP_BREAK) $$p || \
	    echo "bench-deps: $$p could not be installed; bench/compare.py leaves it out"; \
	done

bench: deps
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DQUORL_BUILD_BENCH=ON -DQUORL_BUILD_TESTS=OFF
	cmake --build $(BENCH_DIR) -j$(JOBS)
	@ran=0; \
	for src in bench/*.cpp; do \
	  [ -e "$$src" ] || continue; \
	  exe=$(BENCH_DIR)/$$(basename "$$src" .cpp); \
	  [ -x "$$exe" ] || continue; \
	  echo "== $$exe"; "$$exe" || exit 1; ran=$$((ran + 1)); \
	done; \
	if [ $$ran = 0 ]; then echo "bench: no benchmark executables yet (bench/*.cpp)"; fi
	$(MAKE) --no-print-directory install
	@echo "== bench/python_bench.py"
	$(PYTHON) bench/python_bench.py --c-bench $(BENCH_DIR)/writer_bench
	@$(MAKE) --no-print-directory bench-deps
	@echo "== bench/buckets_compare.py"
	@{ printf '## Time buckets beside pandas and DuckDB\n\n`bench/buckets_compare.py`: '; \
	  $(PYTHON) bench/buckets_compare.py; } > $(BENCH_DIR)/buckets.md
	@echo "== bench/month_query.py"
	$(PYTHON) bench/month_query.py --c-bench $(BENCH_DIR)/month_bench > $(BENCH_DIR)/month.md
	@echo "== bench/dask_bench.py"
	$(PYTHON) bench/dask_bench.py --out $(BENCH_DIR)/dask.md
	@echo "== bench/object_store.py"
	$(PYTHON) bench/object_store.py --out $(BENCH_DIR)/object_store.md
	@echo "== bench/compare.py"
	$(PYTHON) bench/compare.py --extra $(BENCH_DIR)/dataset_bench.md $(BENCH_DIR)/month.md \
	  $(BENCH_DIR)/buckets.md \
	  $(BENCH_DIR)/dask.md $(BENCH_DIR)/object_store.md

format: deps-lint
	find $(FORMAT_DIRS) -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) \
	  -print0 | xargs -0 -r clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(ASAN_PY_DIR) \
	  build-py dist .pytest_cache python/quorl.egg-info
	rm -f python/quorl/_quorl_cffi.* python/quorl/_version.py
	find . -name __pycache__ -type d -prune -exec rm -rf {} +
