# The two set-up commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CONFIG ?= config/local.yaml

.PHONY: run test build deps test-deps clean

run: build
	NTA_JOB_DIRECTORY=$(CURDIR)/jobs $(BUILD_DIR)/nta --config $(CONFIG)

test: test-deps build
	scripts/run-tests $(BUILD_DIR)

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	scripts/deps.sh

test-deps:
	scripts/deps.sh --test

clean:
	rm -rf $(BUILD_DIR)
