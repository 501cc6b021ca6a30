# Entry points. `make test` does all set-up, builds with ASan+UBSan and runs every test.
JOBS ?= $(shell nproc)
BUILD ?= build/debug
TSAN_BUILD ?= build/tsan
REL_BUILD ?= build/release
CMAKE_EXTRA ?=

.PHONY: setup test build tsan format format-check check-layers bench run ci clean

setup:
	./scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQB_SANITIZE=ON $(CMAKE_EXTRA)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) tsan

# Every test labelled "concurrent" (test files holding "// Test label: concurrent") again, under
# ThreadSanitizer.
tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQB_TSAN=ON -DQB_BENCH=OFF $(CMAKE_EXTRA)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target concurrent_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest -L concurrent --output-on-failure -j $(JOBS)

bench: setup
	cmake -S . -B $(REL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_EXTRA)
	cmake --build $(REL_BUILD) -j $(JOBS)

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h' '*.hpp')
format:
	clang-format -i $(FORMAT_FILES)

format-check:
	@clang-format --dry-run --Werror $(FORMAT_FILES) && echo "format: clean"

check-layers:
	./scripts/check-layers

ci:
	$(MAKE) format-check
	$(MAKE) check-layers
	$(MAKE) test CMAKE_EXTRA=-DQB_WERROR=ON

clean:
	rm -rf build
