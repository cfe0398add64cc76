# The documented commands. Each installs what is missing first.
PRESET ?= dev
BUILD  := build/$(PRESET)
# Seconds each fuzz target runs for in `make fuzz`.
FUZZ_TIME ?= 30

.PHONY: deps configure build run test bench fuzz clean

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

# Builds what the test program needs and runs it; the exit status is the program's.
run: configure
	@cmake --build --preset $(PRESET) --target hushval_test_program
	@$(BUILD)/hushval.test

# Builds everything and runs the whole suite.
test: build
	@ctest --preset $(PRESET)

# Builds with the release preset and runs the benchmarks, ending with a summary of
# their ratios and goals; the leak check's cost per leaked thread is measured under
# ThreadSanitizer too (the tsan preset's leakcheck_bench). Reports figures; never
# fails on a timing.
bench: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan --target leakcheck_bench
	@bench/run.sh build/release build/tsan

# Builds the libFuzzer targets (fuzz preset: clang 14, ASan, UBSan) and runs each
# for FUZZ_TIME seconds; fails on a finding.
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@fuzz/run.sh $(FUZZ_TIME)

clean:
	rm -rf build
