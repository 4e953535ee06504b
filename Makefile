# Front door: `make test` and `make run` set up everything they need from nothing.
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?=
CTEST_ARGS ?=
# The end-to-end runs drive the real binary against wall-clock deadlines (a barge-in must stop the audio
# within 150 ms); under the sanitizers' slowdown they measure the sanitizer, so those builds run the rest.
SANITIZER_CTEST_ARGS ?= -E '^(e2e\.|rehearsal\.ShortRehearsal)'

.PHONY: deps build test build-asan build-tsan test-asan test-tsan bench run serve demo fuzz soak clean check-services \
	install check-embed check-thread-safety

deps:
	@scripts/install-deps

# A new build directory uses Ninja (scripts/install-deps brings it); one made earlier keeps its generator,
# which CMake cannot change in place. Expanded only when the recipe runs, after deps.
GENERATOR = $(if $(wildcard $(BUILD)/CMakeCache.txt),,$(if $(shell command -v ninja),-G Ninja))

build: deps
	@cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) $(CTEST_ARGS)

ASAN = BUILD=build-asan CMAKE_FLAGS=-DSANITIZE=address
TSAN = BUILD=build-tsan CMAKE_FLAGS=-DSANITIZE=thread

build-asan:
	$(MAKE) build $(ASAN)

build-tsan:
	$(MAKE) build $(TSAN)

test-asan:
	$(MAKE) test $(ASAN) CTEST_ARGS="$(SANITIZER_CTEST_ARGS)"

test-tsan:
	$(MAKE) test $(TSAN) CTEST_ARGS="$(SANITIZER_CTEST_ARGS)"

# The library (static layers, public headers, CMake package, voiceagent.pc) into PREFIX; examples/embed
# builds against it.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The installed package proven from outside the tree: examples/embed built against it and run on a WAV
# against the stand-in services.
check-embed: build
	@scripts/check-embed $(BUILD)

# Clang's thread-safety analysis (syntax only) over the library and the programs' annotated locks.
check-thread-safety: deps
	@scripts/check-thread-safety

# The benchmarks are not part of the default build (a newcomer's `make test` has no use for them).
bench: build
	@cmake --build $(BUILD) -j$(JOBS) --target benchmarks
	$(BUILD)/benchmarks

run: build
	$(BUILD)/agent

# One small real request to each service that has a key, read from the environment and .env as the agent
# reads them; one line per service. Never part of `make test` or CI, which reach no real service.
check-services: deps
	@cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target agent
	$(BUILD)/agent --check-services

# The voice server and its browser page, on 127.0.0.1:8080 unless AGENT_SERVER_ADDR says otherwise.
serve: build
	$(BUILD)/server

demo: build
	@scripts/demo $(BUILD)

# The parsers of outside input under libFuzzer (Clang), each for FUZZ_SECONDS, then their corpora replayed.
FUZZ_SECONDS ?= 60
fuzz: deps
	@scripts/fuzz $(FUZZ_SECONDS)

# The agent against misbehaving stand-ins for an hour (SOAK_SECONDS), its memory and threads sampled.
SOAK_SECONDS ?= 3600
soak: build
	@scripts/soak $(BUILD) $(SOAK_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz demo-out
