# Pagora: `make test` installs what is needed, builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup configure build test run clean

setup:
	scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	$(BUILD)/bin/pagora

clean:
	rm -rf $(BUILD)
