# The common loops. `make run` and `make test` set up a fresh Debian 12 machine first.
BUILD_DIR ?= build
JOBS ?= 2
WERROR ?= OFF
CMAKE_FLAGS ?=

# Every build goes through ccache when it is installed (setup installs it). The
# cache lives in the user's cache folder, outside the clone, so a fresh clone on
# the same machine compiles only what changed. Paths inside the clone are made
# relative and the working folder is left out of the hash, so two clones in
# different folders share their objects.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 20G
LAUNCHER_FLAGS = $$(command -v ccache >/dev/null && echo -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: all setup configure build run deb test format lint asan tsan sanitize clean bench bench-net

all: build

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAPOTRAX_WERROR=$(WERROR) $(LAUNCHER_FLAGS) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS)

# Serves from the build folder with the data in ~/.local/share/apotrax-pos (or
# $$APOTRAX_HOME), never in the build folder. A store an earlier layout kept in
# $(BUILD_DIR)/app/data is moved there first (refused, and left where it is,
# when the data folder already holds a store).
run: build
	@if [ -f $(BUILD_DIR)/app/data/apotrax_pos.sqlite3 ]; then \
	  $(BUILD_DIR)/app/apotrax-pos --move-data-from $(BUILD_DIR)/app || true; fi
	cd $(BUILD_DIR)/app && exec ./apotrax-pos --headless

# The Debian package, $(BUILD_DIR)/apotrax-pos_<version>_amd64.deb.
deb: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target apotrax-pos apotrax_controller apotrax_ui apotrax_package_files
	@cd $(BUILD_DIR) && cpack -G DEB >/dev/null
	@ls $(BUILD_DIR)/apotrax-pos_*.deb

# The whole check: every test of the build folder, then a short run of every
# fuzz program over its seeds (a crash or broken invariant fails it).
test: check fuzz-smoke

# The unit, route and browser tests of one build folder (also run by asan and tsan).
check: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

# libFuzzer programs (tests/fuzz) in a clang build of their own, with ASan and
# UBSan. fuzz-smoke keeps nothing it finds; `make fuzz` runs longer and grows a
# corpus in $(FUZZ_DIR)/corpus/. Failing inputs land in $(FUZZ_DIR)/artifacts/.
FUZZ_DIR ?= build-fuzz
FUZZ_SMOKE_SECONDS ?= 12
FUZZ_SECONDS ?= 600
.PHONY: check fuzz-build fuzz-smoke fuzz fuzz-long
fuzz-build: setup
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAPOTRAX_FUZZ=ON \
	  -DAPOTRAX_BUILD_TESTS=OFF $(LAUNCHER_FLAGS) >/dev/null
	@cmake --build $(FUZZ_DIR) -j$(JOBS) --target apotrax_fuzzers

fuzz-smoke: fuzz-build
	@tests/fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SMOKE_SECONDS) smoke

fuzz: fuzz-build
	@tests/fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS) long

# Every fuzz program for FUZZ_LONG_SECONDS, one after another, each starting
# from the corpus in tests/fuzz/corpus/; what adds coverage is merged back
# there minimised, and the executions, speed, coverage and corpus size go into
# docs/FUZZING.md (the running totals in tests/fuzz/figures.tsv). Commit both.
# FUZZ_PROGRAMS picks some programs only. About 2 hours with the default.
FUZZ_LONG_SECONDS ?= 720
FUZZ_PROGRAMS ?=
fuzz-long: fuzz-build
	@tests/fuzz/run.sh $(FUZZ_DIR) $(FUZZ_LONG_SECONDS) deep $(FUZZ_PROGRAMS); \
	  status=$$?; tests/fuzz/write_figures.sh $(FUZZ_DIR)/fuzz-figures.tsv; exit $$status

# Power cuts and I/O errors, long form: the short form runs in `make test`
# (the ctest entry `durability`). DURABILITY_CUTS power cuts spread over the
# calls of one workload (0: at every call) and DURABILITY_ERRORS failing calls
# per kind (0: every call); the figures are appended to
# $(BUILD_DIR)/durability-figures.txt for docs/DURABILITY.md.
DURABILITY_CUTS ?= 0
DURABILITY_ERRORS ?= 150
.PHONY: durability
durability: build
	APOTRAX_DURABILITY_CUTS=$(DURABILITY_CUTS) APOTRAX_DURABILITY_ERRORS=$(DURABILITY_ERRORS) \
	  APOTRAX_DURABILITY_FIGURES=$(BUILD_DIR)/durability-figures.txt $(BUILD_DIR)/tests/tests_durability

# Counter-speed benchmarks in an optimised build of their own; the stores they
# need are generated once into $(BENCH_DATA) (delete it to make new ones).
BENCH_DIR ?= build-bench
BENCH_DATA ?= $(BENCH_DIR)/bench-data
BENCH_FLAGS ?=
bench: setup
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(LAUNCHER_FLAGS) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_DIR) -j$(JOBS) --target apotrax-pos apotrax-bench-data apotrax-bench apotrax-bench-backup \
	  apotrax-bench-stats
	@test -f $(BENCH_DATA)/large/data/apotrax_pos.sqlite3 || \
	  $(BENCH_DIR)/bench/apotrax-bench-data --base $(BENCH_DATA)/large --size large
	@test -f $(BENCH_DATA)/reports/data/apotrax_pos.sqlite3 || \
	  $(BENCH_DIR)/bench/apotrax-bench-data --base $(BENCH_DATA)/reports --products 10000 --batches 30000 --sales 100000
	@test -f $(BENCH_DATA)/backup/data/apotrax_pos.sqlite3 || \
	  $(BENCH_DIR)/bench/apotrax-bench-data --base $(BENCH_DATA)/backup --products 10000 --batches 30000 --sales 180000
	$(BENCH_DIR)/bench/apotrax-bench --data $(BENCH_DATA) --engine $(BENCH_DIR)/app/apotrax-pos $(BENCH_FLAGS)
	$(BENCH_DIR)/bench/apotrax-bench-backup --store $(BENCH_DATA)/backup/data/apotrax_pos.sqlite3
	$(BENCH_DIR)/bench/apotrax-bench-stats --work $(BENCH_DATA)/stats

# Large bodies and slow clients against the real executable: memory peaks per
# route limit, waits of a normal client beside 300 slow ones, the stop.
bench-net: setup
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(LAUNCHER_FLAGS) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_DIR) -j$(JOBS) --target apotrax-pos apotrax_ui apotrax-net-bench
	$(BENCH_DIR)/bench/apotrax-net-bench --engine $(BENCH_DIR)/app/apotrax-pos $(BENCH_FLAGS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

lint: configure
	@git ls-files '*.cpp' | grep -v '^tests/' | xargs clang-tidy -p $(BUILD_DIR) --quiet

# The whole test suite under ASan+UBSan (leaks included) and under TSan. Their
# options and third-party suppressions are built into the programs (see
# tests/sanitizer_defaults.cpp); every finding fails the test that caused it.
asan:
	@$(MAKE) check BUILD_DIR=build-asan CMAKE_FLAGS="-DAPOTRAX_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug"

tsan:
	@$(MAKE) check BUILD_DIR=build-tsan CMAKE_FLAGS="-DAPOTRAX_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug"

sanitize: asan tsan

# Refuses while a build folder holds a store (an earlier layout kept the data
# beside the program): the shop's records are never deleted with the build.
clean:
	@stores=$$(find build build-asan build-tsan build-fuzz -path '*/data/apotrax_pos.sqlite3' 2>/dev/null); \
	if [ -n "$$stores" ]; then \
	  echo "make clean: refusing, these build folders hold a store:"; echo "$$stores"; \
	  echo "move it first, e.g.: build/app/apotrax-pos --move-data-from build/app"; exit 1; fi
	rm -rf build build-asan build-tsan build-fuzz
