# Entry points. `make test` does all set-up, builds with ASan+UBSan and runs every test.
JOBS ?= $(shell nproc)
BUILD ?= build/debug
TSAN_BUILD ?= build/tsan
REL_BUILD ?= build/release
CMAKE_EXTRA ?=

.PHONY: setup test build tsan format format-check bench run ci clean

setup:
	./scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQB_SANITIZE=ON $(CMAKE_EXTRA)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) tsan

# The runtime kit, the thread runtimes, the manager and the ACP agent tests again, under
# ThreadSanitizer.
TSAN_CORE_TESTS = Rt*:ThreadRuntime*:ActiveTurn*:RouteOps*:RecoverInterrupted*:WorkspaceManager*:RouteAttachments*:RuntimeRegistry*
TSAN_INTEGRATION_TESTS = WorkspaceRoutes*:ThreadHost*:AgentRuntime*
tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQB_TSAN=ON -DQB_BENCH=OFF $(CMAKE_EXTRA)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target qb_core_tests qb_integration_tests
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/core/qb_core_tests --gtest_filter='$(TSAN_CORE_TESTS)'
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/tests/integration/qb_integration_tests --gtest_filter='$(TSAN_INTEGRATION_TESTS)'

bench: setup
	cmake -S . -B $(REL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_EXTRA)
	cmake --build $(REL_BUILD) -j $(JOBS)

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h' '*.hpp')
format:
	clang-format -i $(FORMAT_FILES)

format-check:
	@clang-format --dry-run --Werror $(FORMAT_FILES) && echo "format: clean"

ci:
	$(MAKE) format-check
	$(MAKE) test CMAKE_EXTRA=-DQB_WERROR=ON

clean:
	rm -rf build
