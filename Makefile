# The two commands a new user needs: `make run` and `make test`.
JOBS ?= $(shell nproc)
PRESET ?= default
BUILD_DIR = $(if $(filter asan,$(PRESET)),build-asan,build)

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

run: build
	./$(BUILD_DIR)/src/server/velk-server --host 127.0.0.1 --port 5070 --data-dir velk-data

test: build
	ctest --preset $(PRESET) -j $(JOBS)

asan:
	$(MAKE) test PRESET=asan

clean:
	rm -rf build build-asan
