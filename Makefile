# The two set-up commands of the README: `make run` and `make test` (and `make fuzz`).
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CONFIG ?= config/local.yaml
# Warnings are errors (NTA_WERROR); WERROR=OFF builds with a compiler that warns of more.
WERROR ?= ON

.PHONY: run test build build-server deps test-deps fuzz clean

# The server alone, beside the in-memory search and GCS stand-ins (scripts/try stops them
# when the server ends or on Ctrl-C).
run: build-server
	NTA_JOB_DIRECTORY=$(CURDIR)/jobs scripts/try $(BUILD_DIR) $(CONFIG)

test: test-deps build
	scripts/run-tests $(BUILD_DIR)

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DNTA_WERROR=$(WERROR)
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-server: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DNTA_WERROR=$(WERROR)
	cmake --build $(BUILD_DIR) --target nta -j $(JOBS)

# CI's second leg (.ci/run): ASan, LeakSanitizer and UBSan over the whole server, every
# integration module and the platform layers' unit tests, in a tree of its own
# (scripts/run-sanitized says what it builds and runs; SANITIZE_CC=clang builds it with
# clang-16 and the fuzz targets beside it). SANITIZE_ALL=1 runs every test under them, in a
# tree of its own too (its test binaries are many more to build).
SANITIZE_ALL ?= 0
SANITIZE_CC ?= gcc
SANITIZE_DIR ?= $(if $(filter 1,$(SANITIZE_ALL)),build-asan-all,build-asan)
.PHONY: test-sanitized fuzz-brief
test-sanitized:
	scripts/deps.sh --test $(if $(filter clang,$(SANITIZE_CC)),--fuzz)
	SANITIZE_ALL=$(SANITIZE_ALL) SANITIZE_CC=$(SANITIZE_CC) JOBS=$(JOBS) scripts/run-sanitized $(SANITIZE_DIR)

# CI's third leg: the fuzz build below (clang-16, whose thread-safety analysis fails the
# compile on a broken lock annotation anywhere in the libraries), then every target
# FUZZ_BRIEF_SECONDS from its corpus, as many at once as there are cores; a finding fails it,
# named by file and line. An input counts as slow past 5 s here (1 s in `make fuzz`).
FUZZ_BRIEF_SECONDS ?= 20
fuzz-brief:
	FUZZ_SLOW=5 $(MAKE) fuzz FUZZ_SECONDS=$(FUZZ_BRIEF_SECONDS) FUZZ_PARALLEL=$(JOBS) FUZZ_TARGETS=

# ccache caches a compile that uses a precompiled header (nearly every one here) only when
# told to be sloppy about it; without this nine in ten compiles are never cached, and the
# sanitizer leg's uninstrumented modules could not come from the ordinary build's cache.
# Headers' times are still checked: a header saved while a compile that reads it runs would
# otherwise leave an object of the old header cached under the new one's contents, and every
# later build of that tree would link it.
export CCACHE_SLOPPINESS ?= pch_defines,time_macros

deps:
	scripts/deps.sh

test-deps:
	scripts/deps.sh --test

# The fuzz targets (fuzz/) under libFuzzer with ASan and UBSan, each run FUZZ_SECONDS.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
# Targets run at once (the machine is shared: keep it small); FUZZ_TARGETS="a b" picks
# some (default: all).
FUZZ_TARGETS ?=
FUZZ_PARALLEL ?= 1
fuzz:
	scripts/deps.sh --fuzz
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNTA_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
	cmake --build $(FUZZ_DIR) --target $(if $(FUZZ_TARGETS),$(addprefix fuzz_,$(FUZZ_TARGETS)),fuzz_targets) -j $(JOBS)
	FUZZ_TARGETS="$(FUZZ_TARGETS)" FUZZ_PARALLEL=$(FUZZ_PARALLEL) scripts/fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR)
