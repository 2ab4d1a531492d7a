# The two commands a new user needs: `make run` and `make test`.
JOBS ?= $(shell nproc)
PRESET ?= default
BUILD_DIR = $(if $(filter asan,$(PRESET)),build-asan,build)
# `make run PORT=5999 DATA_DIR=/tmp/velk ARGS=--ephemeral`
# HOST, PORT, DATA_DIR and PYTHON are each one word, whatever they hold
# (`DATA_DIR="$HOME/my data"`); ARGS is shell words, quoted as in a shell
# (`ARGS="--setup '/my dir/setup.lua'"`).
quote = '$(subst ','\'',$(1))'
HOST ?= 127.0.0.1
PORT ?= 5070
DATA_DIR ?= velk-data
ARGS ?=
# The interpreter the tests run with (CMake's Python3_EXECUTABLE): the
# virtual environment scripts/setup made, when it made one, else the one
# CMake finds. `make test PYTHON=~/venv/bin/python3` names another.
PYTHON ?=

.PHONY: setup configure build run test asan clean

# `make run` installs only what the server needs: no test packages, no
# browser, no Node.js or npm registry. GoogleTest is then missing, so it
# configures without the tests, unless they were set up already (after a
# `make test` the build keeps its tests). `cmake --preset` alone turns
# them on again.
SETUP_ARGS ?=
CONFIGURE_ARGS ?=
run: SETUP_ARGS = --server-only
run: CONFIGURE_ARGS = -DVELK_BUILD_TESTS=$(if $(and $(wildcard /usr/include/gtest/gtest.h),$(shell command -v python3)),ON,OFF)
python = $(or $(PYTHON),$(wildcard $(CURDIR)/.venv/bin/python3))

setup:
	bash scripts/setup $(SETUP_ARGS)

configure: setup
	cmake --preset $(PRESET) $(CONFIGURE_ARGS) $(if $(python),-DPython3_EXECUTABLE=$(call quote,$(python)))

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

# Only the server and what it starts (velk-keeper): the tests and benchmarks
# are built by `make test`.
run: configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target velk-server
	./$(BUILD_DIR)/src/server/velk-server --host $(call quote,$(HOST)) --port $(call quote,$(PORT)) --data-dir $(call quote,$(DATA_DIR)) $(ARGS)

# setup has installed the JavaScript clients: a suite that finds them
# missing fails rather than skips.
test: build
	VELK_E2E_REQUIRE_JS=1 ctest --preset $(PRESET) -j $(JOBS)

asan:
	$(MAKE) test PRESET=asan

clean:
	rm -rf build build-asan
