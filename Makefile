# Thin wrappers over the install script, CMake presets and CTest.
.PHONY: all deps configure build run test bench format format-check clean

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

bench: build
	@$(BUILD_DIR)/bench/quorvane_bench

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

format-check:
	@git ls-files -co --exclude-standard '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

clean:
	@rm -rf build
