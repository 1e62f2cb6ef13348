# SPDX-License-Identifier: MIT
# The two commands for a fresh machine:
#   make run    install what is missing, build, start the programs in a demo folder
#   make test   install what is missing, build, run the whole test suite
# ARCH=arm64: make package builds the arm64 package in build-arm64, in an
# arm64 root of its own under emulation (scripts/package-arm64.sh); ARCH=armhf
# the armhf one in build-armhf, the same way.
ARCH ?=
FOREIGN_ARCHES := arm64 armhf
ifneq ($(filter $(FOREIGN_ARCHES),$(ARCH)),)
BUILD_DIR ?= build-$(ARCH)
endif
BUILD_DIR ?= build
# The configure preset (CMakePresets.json) of $(BUILD_DIR): CI builds with
# PRESET=ci, where warnings are errors.
PRESET ?= default
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)

.PHONY: run test build deps-build deps-test deps-arm64 asan clean

run: deps-build build
	scripts/run-demo.sh

test: deps-test build
	cd $(BUILD_DIR) && ctest --output-on-failure -j4

build:
	cmake --preset $(PRESET) -B $(BUILD_DIR)
	cmake --build $(BUILD_DIR) -j$(JOBS)

deps-build:
	scripts/install-deps.sh build

deps-test:
	scripts/install-deps.sh test

deps-arm64:
	scripts/install-deps.sh arm64

# The suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps-test
	cmake --preset asan
	cmake --build --preset asan -j$(JOBS)
	ctest --preset asan -j4

clean:
	rm -rf $(BUILD_DIR) build-asan build-arm64 build-armhf

.PHONY: package screenshot

# The Debian package: $(BUILD_DIR)/lamp_<version>_<arch>.deb; with
# ARCH=arm64 (or armhf), build-arm64/lamp_<version>_arm64.deb (as root: the
# build root's files keep their owners).
ifneq ($(filter $(FOREIGN_ARCHES),$(ARCH)),)
package: deps-arm64
	JOBS=$(JOBS) LAMP_ARCH=$(ARCH) scripts/package-arm64.sh $(BUILD_DIR) $(PRESET)
else ifneq ($(filter-out $(shell dpkg --print-architecture),$(ARCH)),)
package:
	@echo "ARCH=$(ARCH): the package is built for this machine's architecture or, with ARCH=arm64 or armhf, for that" >&2; exit 2
else
package: deps-build build
	cd $(BUILD_DIR) && cpack -G DEB
endif

# docs/screenshot.png: the three windows side by side in a private X server.
screenshot: deps-test build
	scripts/screenshot.sh

.PHONY: bench

# Benchmarks of the clock as a lamp keeper and of lamp-mqtt; prints their figures.
bench: deps-test build
	python3 tests/bench/run_bench.py $(BUILD_DIR)
