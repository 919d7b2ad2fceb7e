# Entry points: `make run` and `make test` work on a fresh Debian 12 machine as
# root; each installs what is missing first. Other targets: build, test-asan,
# bench, clean.

BUILD_DIR   ?= build
RELEASE_DIR ?= build-release
ASAN_DIR    ?= build-asan
PORT        ?= 65432
PYTHON      := /usr/bin/python3
CMAKE_FLAGS ?=

# Clones in different folders share one compiler cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 5G

.PHONY: deps build build-release build-asan run test unit-tests e2e-tests test-asan bench clean

deps:
	@bash scripts/install-deps.sh

define configure_and_build
	@cmake -S . -B $(1) -G Ninja $(2) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(1)
endef

build: deps
	$(call configure_and_build,$(BUILD_DIR),-DCMAKE_BUILD_TYPE=Debug)

build-release: deps
	$(call configure_and_build,$(RELEASE_DIR),-DCMAKE_BUILD_TYPE=Release)

build-asan: deps
	$(call configure_and_build,$(ASAN_DIR),-DCMAKE_BUILD_TYPE=Debug -DTAVREL_SANITIZE=ON)

run: build-release
	@echo "Starting the server on 127.0.0.1:$(PORT). In another terminal, in your project's folder:"
	@echo "  $(abspath $(RELEASE_DIR))/bin/tavrel --port $(PORT)    (the assistant in a terminal; :help lists its commands)"
	$(RELEASE_DIR)/bin/tavrel-server --port $(PORT)

unit-tests:
	cd $(BUILD_DIR) && ctest --output-on-failure -j2

e2e-tests:
	TAVREL_BUILD_DIR=$(abspath $(BUILD_DIR)) bash e2e/run.sh

test: build
	@$(MAKE) --no-print-directory unit-tests
	@$(MAKE) --no-print-directory e2e-tests

test-asan: build-asan
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j2
	TAVREL_BUILD_DIR=$(abspath $(ASAN_DIR)) bash e2e/run.sh

bench: build-release
	bash bench/run.sh $(abspath $(RELEASE_DIR))

clean:
	rm -rf $(BUILD_DIR) $(RELEASE_DIR) $(ASAN_DIR)
