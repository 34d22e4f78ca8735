# Thin wrapper over CMake/Ninja and the scripts in scripts/.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps configure build run test bench fuzz sanitize clean

all: build

deps:
	@scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@PY=$$(head -n1 $(BUILD)/python-interpreters.txt); set -- $$PY; \
	 PYTHONPATH=$$2 $$1 examples/quickstart.py

test: build
	@BUILD=$(BUILD) JOBS=$(JOBS) scripts/test.sh

bench: build
	@scripts/deps.sh --bench
	@for b in $(BUILD)/bench/bench_*; do [ -x $$b ] && $$b; done; \
	 PY=$$(tail -n1 $(BUILD)/python-interpreters.txt); set -- $$PY; \
	 for s in bench/*.py; do [ -f $$s ] && PYTHONPATH=$$2 BUILD=$(BUILD) $$1 $$s; done; true

fuzz:
	@scripts/deps.sh --fuzz
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -G Ninja -DVANTIRO_BUILD_FUZZ=ON \
	   -DVANTIRO_BUILD_TESTS=OFF -DVANTIRO_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS) --target fuzz_targets
	@scripts/fuzz.sh $(BUILD)-fuzz $${FUZZ_SECONDS:-60}

sanitize: deps
	@BUILD=$(BUILD) JOBS=$(JOBS) scripts/sanitize.sh

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz $(BUILD)-asan $(BUILD)-tsan
