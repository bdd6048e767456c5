# Set-up entry points. Each installs what is missing first, so a fresh Debian 12 machine needs nothing else.
JOBS ?= $(shell nproc)
CMAKE_COMMON = -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: deps run test test-threads bench crash-table build-test build-tsan build-release clean

deps:
	@scripts/install-deps

# The sample run: builds only the two programs it needs, in the release build.
run: deps
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DZELTROVA_TESTS=OFF
	cmake --build build/release -j $(JOBS) --target qdx2d docfeeder
	@scripts/run-sample build/release/bin

build-test: deps
	cmake -S . -B build/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DZELTROVA_SANITIZE=ON -DZELTROVA_WERROR=ON
	cmake --build build/test -j $(JOBS)

# Every test under AddressSanitizer and UBSan, then the threaded code's under ThreadSanitizer: scripts/run-tests
# builds build/test and build/tsan itself, so that it can say what comes first and time each step.
test: deps
	@scripts/run-tests $(JOBS)

# The tests of the threaded code once more, under ThreadSanitizer (suppressions: cmake/tsan.supp).
build-tsan: deps
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DZELTROVA_SANITIZE_THREAD=ON -DZELTROVA_WERROR=ON
	cmake --build build/tsan -j $(JOBS) --target threaded_tests

test-threads: build-tsan
	cd build/tsan && ctest --output-on-failure -j $(JOBS) --timeout 300 -L threads

build-release: deps
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DZELTROVA_TESTS=OFF
	cmake --build build/release -j $(JOBS)

bench: build-release
	@scripts/run-benchmarks build/release/bin

# The repository's whole crash table (make test runs a share of it), in a scratch folder of build/release.
crash-table: deps
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DZELTROVA_TESTS=OFF
	cmake --build build/release -j $(JOBS) --target repository_crash_table
	cd build/release && bin/repository_crash_table

clean:
	rm -rf build
