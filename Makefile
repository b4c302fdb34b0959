# The two set-up commands: `make run` and `make test`. Both install what they need first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all bootstrap configure build test run bench sanitize fuzz clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) > /dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	@scripts/run $(BUILD)

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@scripts/bench $(BUILD)

# The test suite under AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrent suites
# under ThreadSanitizer (build-asan, build-tsan).
sanitize: bootstrap
	@JOBS=$(JOBS) scripts/sanitize

# Every fuzz target for FUZZ_SECONDS (default 60) each, built with clang in build-fuzz.
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	@JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

clean:
	rm -rf $(BUILD)
