# The two commands every newcomer uses: `make run` and `make test`.
# Both install what the build needs on a fresh Debian machine first.

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
GENERATOR := -G Ninja
BUILD := build

.PHONY: all deps run build check components test test-asan test-tsan bench format clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD)/debug $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DVELTO_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)/debug --target velto -j $(JOBS)

run: build
	$(BUILD)/debug/Sources/VeltoApp/velto $(ARGS)

# Fast checks of the code's shape, before anything is compiled: file-system calls only in the
# storage layer's file module, no include cycles between components, concurrency suites where
# ThreadSanitizer runs them.
check: deps
	scripts/check-seam
	scripts/check-components
	scripts/check-concurrency-tests

# What each component includes (a component is a folder of a module).
components:
	@scripts/check-components --graph

# The checks, every test under AddressSanitizer and UndefinedBehaviorSanitizer, then the
# concurrency tests once more under ThreadSanitizer. Warnings are errors here.
test: check test-asan test-tsan

test-asan: deps check
	cmake -S . -B $(BUILD)/asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DVELTO_SANITIZE=address -DVELTO_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)/asan -j $(JOBS)
	cd $(BUILD)/asan && ctest --output-on-failure --timeout 600 -j $(JOBS)

test-tsan: deps check
	cmake -S . -B $(BUILD)/tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DVELTO_SANITIZE=thread -DVELTO_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)/tsan --target velto-concurrency-tests -j $(JOBS)
	cd $(BUILD)/tsan && ctest -L concurrency --output-on-failure --timeout 600 -j $(JOBS)

bench: deps
	cmake -S . -B $(BUILD)/release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DVELTO_BUILD_TESTS=OFF -DVELTO_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)/release --target velto-bench -j $(JOBS)
	scripts/run-benchmarks $(BUILD)/release

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
