# Thin wrappers over the install script, CMake presets and CTest.
.PHONY: all deps configure build run test bench format format-check clean
.PHONY: test-sanitizers test-asan test-tsan fuzz fuzz-ci fuzz-build
.PHONY: windows-deps windows test-windows package package-deb package-windows

JOBS ?= $(shell nproc)
BUILD_DIR := build/dev

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset dev >/dev/null

build: configure
	@cmake --build --preset dev -j $(JOBS)

# Starts the local stand-in service and opens the app on it (under Xvfb when there is no display).
run: build
	@bash scripts/run-dev.sh $(BUILD_DIR)/quorvane

test: build format-check
	@cd $(BUILD_DIR) && ctest --output-on-failure -j 1

# Sanitizer builds, each in its own folder: ASan + UBSan over the unit, http, x11 and e2e tests
# (ASan and LSan reports land in build/asan/sanitizer-logs, so one from any process fails the
# run; a UBSan report aborts its process), TSan over the concurrent parts; then every fuzz
# target for a short, fixed time.
test-sanitizers: test-asan test-tsan fuzz-ci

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
fuzz: fuzz-build
	@bash fuzz/run.sh $(FUZZ_SECONDS)

fuzz-ci: fuzz-build
	@bash fuzz/run.sh 20

# 64-bit Windows, cross-built with MinGW-w64 into build/windows/ (libraries cross-built once
# into build/windows-deps/); its tests run under Wine, in a session made for the run.
windows-deps:
	@bash scripts/install-windows-deps.sh

windows: windows-deps
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)

test-windows: windows
	@bash scripts/wine-session.sh build/windows ctest --preset windows -j 1

# Release packages into build/packages/: the .deb (release preset, CPack) and the Windows
# installer (windows-release preset, NSIS). WEBVIEW2_SDK=<folder> is the unpacked WebView2 SDK
# package whose loader DLL the installer carries; without it the installer lacks the loader.
WEBVIEW2_SDK ?=
PACKAGES_DIR := build/packages

package: package-deb package-windows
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

bench: build
	@$(BUILD_DIR)/bench/quorvane_bench

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

format-check:
	@git ls-files -co --exclude-standard '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

clean:
	@rm -rf build
