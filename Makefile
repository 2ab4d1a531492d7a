# The two commands a new user needs: `make run` and `make test`.
JOBS ?= $(shell nproc)
PRESET ?= default
BUILD_DIR = $(if $(filter asan,$(PRESET)),build-asan,build)
# `make run PORT=5999 DATA_DIR=/tmp/velk ARGS=--ephemeral`
HOST ?= 127.0.0.1
PORT ?= 5070
DATA_DIR ?= velk-data
ARGS ?=

.PHONY: setup configure build run test asan clean

# `make run` needs none of the JavaScript test packages (nor the npm registry).
SETUP_ARGS ?=
run: SETUP_ARGS = --without-js-tests

setup:
	bash scripts/setup $(SETUP_ARGS)

configure: setup
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

# Only the server and what it starts (velk-keeper): the tests and benchmarks
# are built by `make test`.
run: configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target velk-server
	./$(BUILD_DIR)/src/server/velk-server --host $(HOST) --port $(PORT) --data-dir $(DATA_DIR) $(ARGS)

# setup has installed the JavaScript clients: a suite that finds them
# missing fails rather than skips.
test: build
	VELK_E2E_REQUIRE_JS=1 ctest --preset $(PRESET) -j $(JOBS)

asan:
	$(MAKE) test PRESET=asan

clean:
	rm -rf build build-asan
