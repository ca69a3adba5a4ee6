# quorl front door: `make demo` and `make test` set up a fresh Debian machine.
#
#   deps     install what is missing (apt: gtest, benchmark, cmake, g++; pip: cffi,
#            pytest, numpy, setuptools, wheel)
#   build    CMake configure + build of the core and the GoogleTest suite in build/
#   install  pip install of the Python package quorl (builds quorl._quorl_cffi)
#   test     deps, build, ctest, install, pytest
#   demo     install, then examples/quickstart.py
#   bench    Release build with -DQUORL_BUILD_BENCH=ON in build-bench/, run every benchmark
#   format   clang-format -i over the C++ sources
#   clean    remove build trees and build products

PYTHON ?= python3
PIP := $(PYTHON) -m pip
JOBS ?= 2
BUILD_DIR := build
BENCH_DIR := build-bench

APT_PACKAGES := googletest libgtest-dev libbenchmark-dev cmake g++
PY_MODULES := cffi pytest numpy setuptools wheel
FORMAT_DIRS := $(wildcard src include tests/cpp bench fuzz)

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

.PHONY: all deps build install test demo bench format clean

all: build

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

build: deps
	cmake -S . -B $(BUILD_DIR)
	cmake --build $(BUILD_DIR) -j$(JOBS)

install: deps
	$(PIP) install -q --no-build-isolation $(PIP_BREAK) .

test: deps build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)
	$(MAKE) --no-print-directory install
	$(PYTHON) -m pytest -q tests/python

demo: install
	$(PYTHON) examples/quickstart.py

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

format:
	@command -v clang-format >/dev/null 2>&1 || \
	  { $(SUDO) apt-get update -qq && $(SUDO) apt-get install -y -qq clang-format; }
	find $(FORMAT_DIRS) -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) \
	  -print0 | xargs -0 -r clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR) build-py dist .pytest_cache python/quorl.egg-info
	rm -f python/quorl/_quorl_cffi.*
	find . -name __pycache__ -type d -prune -exec rm -rf {} +
