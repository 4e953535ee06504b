# Front door: `make test` and `make run` set up everything they need from nothing.
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?=

.PHONY: deps build test test-asan test-tsan bench run demo clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS=-DSANITIZE=address

test-tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS=-DSANITIZE=thread

bench: build
	$(BUILD)/benchmarks

run: build
	$(BUILD)/agent

demo: build
	@scripts/demo $(BUILD)

clean:
	rm -rf build build-asan build-tsan
