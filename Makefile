# Quick start: `make test` and `make demo` (see README.md).
PYTHON ?= python3
VENV ?= .venv
BUILD_DIR ?= build/py
CORE_BUILD_DIR ?= build/core-tests
PYTEST_ARGS ?=
DOCS_DIR ?= build/docs
# ON: warnings are errors, plus -Wshadow -Wconversion (contributors and CI).
DEVELOPER ?= OFF

BIN := $(VENV)/bin
STAMP := $(VENV)/.tools-installed

.PHONY: test core-test core-test-clang core-test-windows py-test install install-package demo bench docs lint format clean

test: core-test py-test

$(STAMP):
	$(PYTHON) -m venv $(VENV)
	$(BIN)/python -m pip install --upgrade pip
	$(BIN)/python -m pip install "scikit-build-core>=0.11" "numpy>=2" cmake ninja
	touch $(STAMP)

PIP_BUILD = $(BIN)/python -m pip install --no-build-isolation -Cbuild-dir=$(BUILD_DIR) \
  -Ccmake.define.TALLYFRAME_DEVELOPER=$(DEVELOPER)

# Build (incrementally, in BUILD_DIR) and install the package with its test extra and
# the references the tests compare with.
install: $(STAMP)
	$(PIP_BUILD) ".[test]"
	$(BIN)/python -m pip install --no-deps "lvis==0.5.3" "tidecv==1.0.1" "panopticapi-lite==0.2.0"

# The package alone, with NumPy: all that the demo needs.
install-package: $(STAMP)
	$(PIP_BUILD) .

core-test: $(STAMP)
	$(BIN)/cmake -S . -B $(CORE_BUILD_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(BIN))/ninja \
	  -DTALLYFRAME_PYTHON=OFF -DTALLYFRAME_CORE_TESTS=ON -DTALLYFRAME_DEVELOPER=$(DEVELOPER)
	$(BIN)/cmake --build $(CORE_BUILD_DIR)
	$(BIN)/ctest --test-dir $(CORE_BUILD_DIR) --output-on-failure

# The core's C++ tests with clang-16 and libc++ 16, and cross-compiled for Windows
# (mingw-w64, -static) under wine; the Debian packages are installed when missing.
core-test-clang: $(STAMP)
	VENV=$(VENV) DEVELOPER=$(DEVELOPER) bash .ci/portable.sh clang

core-test-windows: $(STAMP)
	VENV=$(VENV) DEVELOPER=$(DEVELOPER) bash .ci/portable.sh windows

py-test: install
	cd tests && $(abspath $(BIN))/python -m pytest $(PYTEST_ARGS)

demo: install-package
	$(BIN)/tallyframe demo

bench: install
	$(BIN)/python -m pip install pycocotools orjson faster-coco-eval shapely
	for script in bench/bench_*.py; do $(BIN)/python $$script || exit 1; done

# The pinned formatters and linter of the lint dependency group (pyproject.toml).
LINT_STAMP := $(VENV)/.lint-installed
$(LINT_STAMP): pyproject.toml | $(STAMP)
	$(BIN)/python -m pip install --group lint
	touch $(LINT_STAMP)

CXX_SOURCES = git ls-files '*.cpp' '*.hpp'

# mypy (pyproject.toml: strict on the annotated modules, the others through their
# stubs), then stubtest on the whole package, which imports every module (plot needs
# matplotlib): the package is installed first as for the tests (pass DEVELOPER=ON
# after a developer build, or it is rebuilt).
lint: install $(LINT_STAMP)
	$(BIN)/ruff check .
	$(BIN)/ruff format --check .
	$(CXX_SOURCES) | xargs $(BIN)/clang-format --dry-run --Werror
	$(BIN)/python -m mypy
	$(BIN)/python -m mypy.stubtest tallyframe --mypy-config-file pyproject.toml \
	  --allowlist python/stubtest-allowlist.txt
	$(BIN)/check-jsonschema --builtin-schema vendor.github-workflows .github/workflows/*.yml
	bash .ci/check_wheel_matrix.sh $(BIN)/cibuildwheel

format: $(LINT_STAMP)
	$(BIN)/ruff check --fix .
	$(BIN)/ruff format .
	$(CXX_SOURCES) | xargs $(BIN)/clang-format -i

# The documentation site (docs/, Sphinx), with warnings as errors. .ci/docs.sh also
# checks its links and runs its examples.
docs: $(STAMP)
	$(PIP_BUILD) --quiet ".[test,docs]"
	$(BIN)/python -m sphinx -b html -E -n -W --keep-going -q docs $(DOCS_DIR)
	@echo "documentation: $(DOCS_DIR)/index.html"

clean:
	rm -rf build
