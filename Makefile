# The two commands of the README: `make run` and `make test`.
PRESET ?= x11-tls
# Parallel build jobs (default: one per processor).
JOBS ?= $(shell nproc)
# The folder make was started in: the shell's $PWD, which `make -C` leaves alone (CURDIR is
# the checkout). `make run` serves it, or DIR taken relative to it; started in the checkout
# itself without DIR, it serves examples/site.
START_DIR := $(or $(PWD),$(CURDIR))
DIR ?=
# Every configuration builds; the full suite runs in these (and under the address sanitizer),
# the e2e tests in the others.
FULL_PRESETS := x11-tls console-notls asan
E2E_PRESETS := x11-notls console-tls
# Sanitizer runs over the folders whose threads meet.
TSAN_TESTS := core_tests net_tests http_tests outgoing_tests
# `make fuzz` runs every fuzz target this long; `make test` runs each over its seeds and this
# much more. Targets run FUZZ_PARALLEL at once.
FUZZ_SECONDS ?= 60
FUZZ_CHECK_SECONDS ?= 10
FUZZ_PARALLEL ?= 6

.PHONY: run widgets test deps tsan fuzz fuzz-check clean
# The configured build folders stay between runs.
.PRECIOUS: build/%/build.ninja

deps:
	@scripts/install-deps

build/%/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset $* >/dev/null

build-%: build/%/build.ninja
	cmake --build build/$* -j $(JOBS)

# Running builds the program alone, not the tests.
run: deps build/$(PRESET)/build.ninja
	cmake --build build/$(PRESET) -j $(JOBS) --target vorkatwo
	@cd "$(START_DIR)" || exit 1; \
	dir="$(DIR)"; \
	if [ -z "$$dir" ]; then \
	  if [ "$$(pwd -P)" = "$$(cd "$(CURDIR)" && pwd -P)" ]; then dir="$(CURDIR)/examples/site"; else dir=.; fi; \
	fi; \
	cd "$$dir" || exit 1; \
	echo "make run: serving $$(pwd) with build/$(PRESET)/vorkatwo"; \
	exec "$(CURDIR)/build/$(PRESET)/vorkatwo"

# The widgets example program, started in examples/widgets (its vorkatwo.xml: port 8000).
widgets: deps build/$(PRESET)/build.ninja
	cmake --build build/$(PRESET) -j $(JOBS) --target vorkatwo_widgets
	cd examples/widgets && exec "$(CURDIR)/build/$(PRESET)/vorkatwo_widgets"

test: deps $(addprefix build-,$(FULL_PRESETS) $(E2E_PRESETS)) tsan fuzz-check
	@set -e; for preset in $(FULL_PRESETS); do \
	  echo "== tests: $$preset"; \
	  ctest --test-dir build/$$preset --output-on-failure -j $(JOBS); \
	done; \
	for preset in $(E2E_PRESETS); do \
	  echo "== end-to-end tests: $$preset"; \
	  ctest --test-dir build/$$preset --output-on-failure -j $(JOBS) -L e2e --no-tests=ignore; \
	done

tsan: build/tsan/build.ninja
	@targets=""; for t in $(TSAN_TESTS); do \
	  if ninja -C build/tsan -t targets all 2>/dev/null | grep -q "^$$t:"; then targets="$$targets $$t"; fi; \
	done; \
	if [ -n "$$targets" ]; then \
	  cmake --build build/tsan -j $(JOBS) --target $$targets && \
	  echo "== thread-sanitizer tests:$$targets" && \
	  TSAN_OPTIONS="halt_on_error=1" setarch -R ctest --test-dir build/tsan --output-on-failure \
	    -j $(JOBS) -L "^($$(echo $$targets | sed 's/_tests//g; s/ /|/g'))$$" --no-tests=ignore; \
	fi

# The fuzz targets: clang with libFuzzer and the address and undefined-behaviour sanitizers.
fuzz: deps build-fuzz
	@scripts/run-fuzz $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

fuzz-check: deps build-fuzz
	@echo "== fuzz targets over their seeds"
	@scripts/run-fuzz $(FUZZ_CHECK_SECONDS) $(FUZZ_PARALLEL)

clean:
	rm -rf build
