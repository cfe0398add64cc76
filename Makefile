# The two documented commands. Both install what is missing first.
PRESET ?= dev
BUILD  := build/$(PRESET)

.PHONY: deps configure build run test clean

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

# Runs the test program; the exit status is the program's own.
run: build
	@$(BUILD)/hushval.test

test: build
	@ctest --preset $(PRESET)

clean:
	rm -rf build
