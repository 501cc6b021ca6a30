# Entry points. `make test` does all set-up, builds with ASan+UBSan and runs every test.
JOBS ?= $(shell nproc)
BUILD ?= build/debug
TSAN_BUILD ?= build/tsan
REL_BUILD ?= build/release
FUZZ_BUILD ?= build/fuzz
FUZZ_SECONDS ?= 30
FUZZ_JOBS ?= $(JOBS)
CMAKE_EXTRA ?=
# Line tables only: sanitizer reports keep file:line, and the statically linked test and bench
# programs stay a fraction of their size with full debug information (`DEBUG_INFO=-g` for that).
DEBUG_INFO ?= -g1
CMAKE_DEBUG = -DCMAKE_CXX_FLAGS_DEBUG=$(DEBUG_INFO) -DCMAKE_C_FLAGS_DEBUG=$(DEBUG_INFO)

.PHONY: setup test build tsan fuzz format format-check check-layers bench run ci clean

setup:
	./scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQB_SANITIZE=ON $(CMAKE_DEBUG) $(CMAKE_EXTRA)
	cmake --build $(BUILD) -j $(JOBS)

# Builds the optimized program (Release, in REL_BUILD, shared with `make bench`): quillbay_desktop
# with its window module and the two programs it starts, qb_launch and qb_tui, linked beside it;
# then starts it with its defaults: the daemon on http://127.0.0.1:12358/qb/ with the data
# folder in your home (QUILLBAY_DATA_DIR replaces it). Extra options go in ARGS, e.g.
# `make run ARGS="--port 0"`; Ctrl-C stops it. The sanitized build of `make build` is the tests'.
ARGS ?=
run: setup
	cmake -S . -B $(REL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_EXTRA)
	cmake --build $(REL_BUILD) -j $(JOBS) --target quillbay_desktop
	$(REL_BUILD)/desktop/quillbay_desktop $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) tsan

# Every test labelled "concurrent" (test files holding "// Test label: concurrent") again, under
# ThreadSanitizer.
tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQB_TSAN=ON -DQB_BENCH=OFF $(CMAKE_DEBUG) $(CMAKE_EXTRA)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target concurrent_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest -L concurrent --output-on-failure -j $(JOBS)

# The libFuzzer programs of fuzz/ (clang 16 with AddressSanitizer and UndefinedBehaviorSanitizer),
# each run for FUZZ_SECONDS over a copy of its seed corpus, FUZZ_JOBS at once; fails on any crash,
# leak, hang or sanitizer report. Everything this build compiles also goes through clang's
# thread-safety analysis (-Wthread-safety). ccache (when present) shares objects between checkouts.
fuzz: setup
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DQB_FUZZ=ON -DQB_BENCH=OFF $(CMAKE_DEBUG) $(CMAKE_EXTRA)
	@start=$$(date +%s); \
	  CCACHE_BASEDIR=$${CCACHE_BASEDIR:-$(CURDIR)} CCACHE_NOHASHDIR=1 \
	  cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_programs && \
	  echo "fuzz: build $$(( $$(date +%s) - start ))s"
	fuzz/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

bench: setup
	cmake -S . -B $(REL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_EXTRA)
	cmake --build $(REL_BUILD) -j $(JOBS)
	node bench/ui_bench.mjs $(REL_BUILD)

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h' '*.hpp')
format:
	clang-format -i $(FORMAT_FILES)

format-check:
	@clang-format --dry-run --Werror $(FORMAT_FILES) && echo "format: clean"

check-layers:
	./scripts/check-layers

# Each build folder is removed once its runs are done, so that the disk holds one at a time. The
# sanitized build of every test and benchmark program is the largest (each links the libraries
# statically): it carries no debug information here (reports keep their function names).
ci:
	$(MAKE) format-check
	$(MAKE) check-layers
	$(MAKE) fuzz CMAKE_EXTRA=-DQB_WERROR=ON
	rm -rf $(FUZZ_BUILD)
	$(MAKE) build CMAKE_EXTRA=-DQB_WERROR=ON DEBUG_INFO=-g0
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	rm -rf $(BUILD)
	$(MAKE) tsan CMAKE_EXTRA=-DQB_WERROR=ON
	rm -rf $(TSAN_BUILD)

clean:
	rm -rf build
