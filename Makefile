# Entry points: `make run` and `make test` work on a fresh Debian 12 machine as
# root; each installs what is missing first: `make run` and `make install`
# only what builds and runs the server (scripts/deps.txt), the targets that
# build the tests and benchmarks what those add too (scripts/deps-test.txt).
# `make test` builds with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test under them. Other targets: build (plain Debug), test-debug, install, uninstall,
# bench, clean.

BUILD_DIR   ?= build
RELEASE_DIR ?= build-release
ASAN_DIR    ?= build-asan
PORT        ?= 65432
PREFIX      ?= /usr/local
PYTHON      := /usr/bin/python3
CMAKE_FLAGS ?=

# Clones in different folders share one compiler cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 5G

.PHONY: deps deps-test build build-release build-asan build-run run install uninstall test test-asan test-debug \
        unit-tests e2e-tests bench clean

deps:
	@bash scripts/install-deps.sh

deps-test:
	@bash scripts/install-deps.sh --tests

# $(3), when given, names the targets to build; everything otherwise.
define configure_and_build
	@cmake -S . -B $(1) -G Ninja $(2) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(1) $(if $(3),--target $(3))
endef

# What runs: the server, the terminal client and their data files.
RUN_TARGETS := tavrel-server tavrel

build: deps-test
	$(call configure_and_build,$(BUILD_DIR),-DCMAKE_BUILD_TYPE=Debug -DTAVREL_BUILD_TESTS=ON)

# Builds from scratch compile sources in batches; the Debug build keeps one
# object per file for quick rebuilds while working.
build-release: deps-test
	$(call configure_and_build,$(RELEASE_DIR),-DCMAKE_BUILD_TYPE=Release -DTAVREL_UNITY_BUILD=ON -DTAVREL_BUILD_TESTS=ON)

build-asan: deps-test
	$(call configure_and_build,$(ASAN_DIR),-DCMAKE_BUILD_TYPE=Debug -DTAVREL_SANITIZE=ON -DTAVREL_UNITY_BUILD=ON -DTAVREL_BUILD_TESTS=ON)

# The release folder is shared with `make bench`, which turns the tests on again.
build-run: deps
	$(call configure_and_build,$(RELEASE_DIR),-DCMAKE_BUILD_TYPE=Release -DTAVREL_UNITY_BUILD=ON -DTAVREL_BUILD_TESTS=OFF,$(RUN_TARGETS))

run: build-run
	@echo "Starting the server on 127.0.0.1:$(PORT). In another terminal, in your project's folder:"
	@echo "  $(abspath $(RELEASE_DIR))/bin/tavrel --port $(PORT)    (the assistant in a terminal; :help lists its commands)"
	$(RELEASE_DIR)/bin/tavrel-server --port $(PORT)

install: build-run
	cmake --install $(RELEASE_DIR) --prefix $(PREFIX)

# Removes what the last `make install` put in place, as its manifest lists it.
uninstall:
	@test -f $(RELEASE_DIR)/install_manifest.txt || { echo "Nothing to uninstall: $(RELEASE_DIR)/install_manifest.txt is missing"; exit 1; }
	@xargs -d '\n' rm -fv < $(RELEASE_DIR)/install_manifest.txt
	@xargs -d '\n' -n1 dirname < $(RELEASE_DIR)/install_manifest.txt | grep '/share/tavrel' | sort -ru \
	  | xargs -r -d '\n' rmdir --ignore-fail-on-non-empty

# The tests of one build folder: TEST_DIR=build for the plain Debug build.
TEST_DIR ?= $(ASAN_DIR)
unit-tests:
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j2

e2e-tests:
	TAVREL_BUILD_DIR=$(abspath $(TEST_DIR)) bash e2e/run.sh

test: build-asan
	@$(MAKE) --no-print-directory unit-tests TEST_DIR=$(ASAN_DIR)
	@$(MAKE) --no-print-directory e2e-tests TEST_DIR=$(ASAN_DIR)

test-asan: test

test-debug: build
	@$(MAKE) --no-print-directory unit-tests TEST_DIR=$(BUILD_DIR)
	@$(MAKE) --no-print-directory e2e-tests TEST_DIR=$(BUILD_DIR)

bench: build-release
	bash bench/run.sh $(abspath $(RELEASE_DIR))

clean:
	rm -rf $(BUILD_DIR) $(RELEASE_DIR) $(ASAN_DIR)
