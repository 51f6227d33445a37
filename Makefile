# Pagora: `make test` installs what is needed, builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
# The sanitizer build (clang, AddressSanitizer + UndefinedBehaviorSanitizer, fuzz targets).
SAN_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20

.PHONY: setup configure build test test-sanitize run clean

setup:
	scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-sanitize

# The unit tests and the web API's integration suites under the sanitizers, then each fuzz
# target for FUZZ_SECONDS. CTest's summary is the last thing printed.
test-sanitize: setup
	cmake -S . -B $(SAN_BUILD) -G Ninja -DPAGORA_FUZZ=ON -DPAGORA_FUZZ_SECONDS=$(FUZZ_SECONDS) \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	$(BUILD)/bin/pagora

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
