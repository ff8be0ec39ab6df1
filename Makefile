# Entry points. `make demo` and `make test` are the two set-up commands of the README.
JOBS ?= 2

.PHONY: demo demo-instrument test test-asan fuzz bench screenshot package build lint clean

build:
	tools/install-deps.sh core gui
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

demo: build
	tools/demo.sh build

demo-instrument:
	tools/install-deps.sh core gui
	tools/demo-instrument.sh build-instrument

# Both products: the sensor build with every test, then the instrument
# product (its command line and window) against the simulated logger.
test:
	tools/install-deps.sh core test
	cmake --preset default
	cmake --build --preset default -j $(JOBS)
	ctest --preset default
	cmake --preset instrument
	cmake --build --preset instrument -j $(JOBS)
	ctest --preset instrument

# clang-format (check only) and clang-tidy over src, sim, tests and bench;
# fails on a difference or a finding. FILES="src/app/cli.cpp ..." checks
# only those files. The window and the benchmarks are configured too, so
# that their files are in the compilation database.
lint:
	tools/install-deps.sh core gui bench lint
	cmake --preset default > /dev/null
	JOBS=$(JOBS) tools/lint.sh build $(FILES)

# The Debian packages quarbsl and quarbsl-sim, in build/packages.
package:
	tools/install-deps.sh core package
	cmake --preset default
	cmake --build --preset default -j $(JOBS)
	cpack --config build/CPackConfig.cmake -B build/packages
	lintian build/packages/*.deb
	@ls -1 build/packages/*.deb

test-asan:
	tools/install-deps.sh core test
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

fuzz:
	tools/install-deps.sh core fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	tools/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

bench:
	tools/install-deps.sh core bench
	cmake --preset default
	cmake --build --preset default -j $(JOBS)
	tools/run-bench.sh build

# docs/window.png: the window after start-up on the offscreen platform, with
# the simulator's port in the list, a private home and no web service;
# docs/window-update.png: the same window while it updates the simulator.
screenshot:
	tools/install-deps.sh core gui
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target quarbsl-screenshot quarbsl-sim
	@set -e; tmp=$$(mktemp -d "$${TMPDIR:-/tmp}/quarbsl-shot.XXXXXX"); \
	build/sim/quarbsl-sim > "$$tmp/sim.out" & sim=$$!; \
	trap 'kill $$sim 2>/dev/null || true; wait $$sim 2>/dev/null || true; rm -rf "$$tmp"' EXIT; \
	i=0; while [ ! -s "$$tmp/sim.out" ] && [ $$i -lt 100 ]; do sleep 0.1; i=$$((i + 1)); done; \
	port=$$(head -n 1 "$$tmp/sim.out"); \
	mkdir -p docs; \
	env QT_QPA_PLATFORM=offscreen HOME="$$tmp" XDG_CONFIG_HOME="$$tmp/config" XDG_DATA_HOME="$$tmp/data" \
	  XDG_RUNTIME_DIR="$$tmp" QUARBSL_EXTRA_PORTS="$$port" QUARBSL_SOFTWARE_HOST=127.0.0.1:9 \
	  build/src/app/window/quarbsl-screenshot docs/window.png --port "$$port" --update docs/window-update.png; \
	echo "Wrote docs/window.png and docs/window-update.png"

clean:
	rm -rf build build-instrument build-asan build-fuzz
