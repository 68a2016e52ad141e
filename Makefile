# Thin wrappers over the install script, CMake presets and CTest. `make` alone lists the targets.
.DEFAULT_GOAL := help
.PHONY: help all deps deps-run configure build run-build run test bench format format-check clean
.PHONY: test-sanitizers test-asan test-tsan fuzz fuzz-ci fuzz-build
.PHONY: windows-deps windows test-windows package package-deb package-windows

JOBS ?= $(shell nproc)
BUILD_DIR := build/dev

# bash, so that a recipe's pipe fails when its first command does.
SHELL := bash
.SHELLFLAGS := -o pipefail -c

# Quiet unless VERBOSE=1 (which CMake's own makefiles also read, to show each command):
# no "Entering directory" lines from the nested makes, no "Built target" lines from CMake.
ifeq ($(VERBOSE),)
MAKEFLAGS += --no-print-directory
QUIET_BUILD := 2>&1 | sed -u '/^\[ *[0-9]*%\] Built target/d'
endif

help: ## lists these targets
	@echo "make <target>, as root or with sudo for the packages (VERBOSE=1 shows everything):"
	@awk -F':.*## ' '/^[a-z][a-z-]*:.*## / { printf "  %-17s %s\n", $$1, $$2 }' $(MAKEFILE_LIST)

run-build: deps-run
	@cmake --preset run >/dev/null
	@cmake --build --preset run -j $(JOBS) $(QUIET_BUILD)

# The stand-in on 127.0.0.1:47791-47792 (build/run is built for it), so a `make test` beside it,
# on 47801-47803, finds its ports free.
run: run-build ## builds the program into build/run and opens it on the local stand-in service
	@bash scripts/run-dev.sh build/run/quorvane

test: build format-check ## builds build/dev and runs every test (CTest; ports 47801-47803)
	@cd $(BUILD_DIR) && ctest --output-on-failure -j 1

all: build

deps: ## installs every Debian package building, running and testing need
	@bash scripts/install-deps.sh

deps-run: ## installs only the Debian packages that building and running the program need
	@bash scripts/install-deps.sh --run

configure: deps
	@cmake --preset dev >/dev/null

build: configure ## builds everything (program, tests, benchmarks) into build/dev
	@cmake --build --preset dev -j $(JOBS)

# Sanitizer builds, each in its own folder: ASan + UBSan over the unit, http, x11 and e2e tests
# (ASan and LSan reports land in build/asan/sanitizer-logs, so one from any process fails the
# run; a UBSan report aborts its process), TSan over the concurrent parts; then every fuzz
# target for a short, fixed time.
test-sanitizers: test-asan test-tsan fuzz-ci ## the tests under ASan+UBSan and TSan, then each fuzz target for 20 s

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@rm -rf build/asan/sanitizer-logs && mkdir -p build/asan/sanitizer-logs
	@ctest --preset asan -j 1; status=$$?; \
	  if [ -n "$$(ls -A build/asan/sanitizer-logs)" ]; then \
	    cat build/asan/sanitizer-logs/*; echo "sanitizer reports above" >&2; exit 1; fi; \
	  exit $$status

test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j 1

fuzz-build: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

FUZZ_SECONDS ?= 60
fuzz: fuzz-build ## runs each fuzz target for FUZZ_SECONDS (default 60)
	@bash fuzz/run.sh $(FUZZ_SECONDS)

fuzz-ci: fuzz-build
	@bash fuzz/run.sh 20

# 64-bit Windows, cross-built with MinGW-w64 into build/windows/ (libraries cross-built once
# into build/windows-deps/); its tests run under Wine, in a session made for the run.
windows-deps:
	@bash scripts/install-windows-deps.sh

windows: windows-deps ## cross-builds quorvane.exe into build/windows (MinGW-w64)
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)

test-windows: windows ## runs the Windows tests under Wine
	@bash scripts/wine-session.sh build/windows ctest --preset windows -j 1

# Release packages into build/packages/: the .deb (release preset, CPack) and the Windows
# installer (windows-release preset, NSIS), which carries the WebView2 loader and its licence from
# the SDK the build uses (build/windows-deps/webview2-sdk); WEBVIEW2_SDK=<folder> names another
# unpacked SDK package instead.
WEBVIEW2_SDK ?=
PACKAGES_DIR := build/packages

package: package-deb package-windows ## the .deb and the Windows installer, into build/packages
	@ls -l $(PACKAGES_DIR)

package-deb: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@rm -rf build/release/cpack
	@cpack --config build/release/CPackConfig.cmake -B build/release/cpack
	@mkdir -p $(PACKAGES_DIR) && cp build/release/cpack/*.deb $(PACKAGES_DIR)/

package-windows: windows-deps
	@cmake --preset windows-release \
	  -DQUORVANE_WEBVIEW2_SDK_DIR="$(if $(WEBVIEW2_SDK),$(abspath $(WEBVIEW2_SDK)))" >/dev/null
	@cmake --build --preset windows-release -j $(JOBS)
	@mkdir -p $(PACKAGES_DIR) && cp build/windows-release/packages/*.exe $(PACKAGES_DIR)/

bench: build ## runs the benchmarks (bench/README.md)
	@$(BUILD_DIR)/bench/quorvane_bench

# The C++ sources and our own JavaScript: the page scripts and their syntax check (the stand-in
# service's pages under tools/ keep their own style).
FORMATTED := '*.cpp' '*.hpp' 'src/shell/bridge/*.js' 'tests/unit/*.js'

format: ## formats the C++ sources and the page scripts with clang-format
	@git ls-files $(FORMATTED) | xargs clang-format -i

format-check:
	@git ls-files -co --exclude-standard $(FORMATTED) | xargs clang-format --dry-run --Werror

clean: ## removes build/ (every build folder)
	@rm -rf build
