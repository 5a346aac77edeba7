# Two commands do all set-up on a fresh Debian 12 machine: `make run` and `make test`.
BUILD ?= build
SANITIZE ?=
JOBS ?= $(shell nproc)
# e.g. make bench BENCH_ARGS=--benchmark_min_time=0.05
BENCH_ARGS ?=
# make fuzz builds the libFuzzer targets with clang; FUZZ_SECONDS=N runs each N seconds.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 0
STATE_DIR ?= $(or $(XDG_DATA_HOME),$(HOME)/.local/share)/zev-edev/node
# One compiler cache for every clone of the tree on this machine (a session's
# and CI's alike), large enough for a normal and a sanitizer build.
export CCACHE_DIR ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/ccache
export CCACHE_MAXSIZE ?= 25G

.PHONY: setup configure build run test bench fuzz lint clean

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DZEV_SANITIZE=$(SANITIZE) > $(BUILD).configure.log 2>&1 || { cat $(BUILD).configure.log; exit 1; }

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# run starts a node (state under the build directory, loopback only) unless
# ARGS picks another command. Ctrl-C or `zev-edev down --state-dir
# $(RUN_STATE_DIR)` stops it.
RUN_STATE_DIR ?= $(BUILD)/run-state
ARGS ?= up --state-dir $(RUN_STATE_DIR) --bind 127.0.0.1:0
run: build
	./$(BUILD)/zev-edev $(ARGS)

# test also builds the benchmarks and runs each of them once at its smallest
# size (the bench_smoke tests), so a change cannot leave them broken.
test: build
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b $(BENCH_ARGS) || exit 1; done

fuzz: setup
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DZEV_FUZZ=ON -DZEV_BUILD_TESTS=OFF -DZEV_BUILD_BENCH=OFF > $(FUZZ_BUILD).configure.log 2>&1 \
	  || { cat $(FUZZ_BUILD).configure.log; exit 1; }
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@./$(FUZZ_BUILD)/fuzz/blake3_clang_check --gtest_brief=1
	@if [ "$(FUZZ_SECONDS)" != "0" ]; then bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS); fi

# Naming checks of .clang-tidy (see CONTRIBUTING.md) over our sources; not part of
# test. LINT_PATHS narrows them, e.g. make lint LINT_PATHS="platform wire".
LINT_PATHS ?=
lint: configure
	@JOBS=$(JOBS) bash scripts/lint $(BUILD) $(LINT_PATHS)

clean:
	rm -rf $(BUILD) $(BUILD).configure.log
