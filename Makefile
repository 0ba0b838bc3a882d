# The common loops. `make run` and `make test` set up a fresh Debian 12 machine first.
BUILD_DIR ?= build
JOBS ?= 2
WERROR ?= OFF
CMAKE_FLAGS ?=

.PHONY: all setup configure build run test format lint asan tsan sanitize clean

all: build

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAPOTRAX_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS)

run: build
	cd $(BUILD_DIR)/app && exec ./apotrax-pos --headless

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

lint: configure
	@git ls-files '*.cpp' | grep -v '^tests/' | xargs clang-tidy -p $(BUILD_DIR) --quiet

asan:
	@$(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS="-DAPOTRAX_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug"

tsan:
	@$(MAKE) test BUILD_DIR=build-tsan CMAKE_FLAGS="-DAPOTRAX_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug"

sanitize: asan tsan

clean:
	rm -rf build build-asan build-tsan
