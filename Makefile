# Front door to the CMake presets. `make selfcheck` and `make test` are the quick start; both
# install missing dependencies first, the tests' and checks' included (scripts/ensure-deps.sh
# --dev). `make install` installs only what the library and the tools need to build.
.PHONY: all deps deps-dev selfcheck test tsan-selfcheck bench format format-check clean

CMAKE ?= cmake
CTEST ?= ctest

all: test

deps:
	@scripts/ensure-deps.sh

deps-dev:
	@scripts/ensure-deps.sh --dev

selfcheck: deps-dev
	$(CMAKE) --preset release >/dev/null
	$(CMAKE) --build --preset release --target service-selfcheck
	./build/release/crates/selfcheck/service-selfcheck

test: deps-dev
	$(CMAKE) --preset debug >/dev/null
	$(CMAKE) --build --preset debug
	$(CTEST) --preset debug

tsan-selfcheck: deps-dev
	$(CMAKE) --preset tsan >/dev/null
	$(CMAKE) --build --preset tsan
	./build/tsan/crates/selfcheck/service-selfcheck
	$(CTEST) --preset tsan

# BENCH_ARGS go to service-bench, such as --benchmark_filter=read_all_cards.
bench: deps-dev
	$(CMAKE) --preset release >/dev/null
	$(CMAKE) --build --preset release --target service-bench
	./build/release/crates/service/bench/service-bench $(BENCH_ARGS)

# Installs the library (its headers, CMake package and pkg-config file), the tools, their manual
# pages and bash completion into PREFIX. The `install` preset builds exactly what has install
# rules (no tests, no benchmarks) in build/install, so the install never meets a program that was
# not built. SHARED=ON installs a shared library in place of the static one.
.PHONY: install
PREFIX ?= /usr/local
SHARED ?= OFF

install: deps
	$(CMAKE) --preset install -DBUILD_SHARED_LIBS=$(SHARED) >/dev/null
	$(CMAKE) --build --preset install
	$(CMAKE) --install build/install --prefix "$(PREFIX)"

# Windows: cross-compiled with mingw-w64; the self-check and ctest run under Wine. Configuring
# fetches SQLite and utf8proc from Debian's source packages into build/windows-deps.
.PHONY: windows-deps windows windows-test

windows-deps:
	@scripts/ensure-windows-deps.sh

windows: windows-deps
	$(CMAKE) --preset windows >/dev/null
	$(CMAKE) --build --preset windows

windows-test: windows
	scripts/wine-session.sh sh -c 'wine build/windows/crates/selfcheck/service-selfcheck.exe && \
	  $(CTEST) --preset windows'

# Fuzzing: libFuzzer targets built with clang-16 and libc++ by the preset in fuzz/, each run for
# FUZZ_SECONDS after replaying its seed corpus (fuzz/corpus/TARGET). CI replays the seeds and
# fuzzes each target for 20 s.
.PHONY: fuzz-deps fuzz-build fuzz fuzz-ci

FUZZ_SECONDS ?= 60

fuzz-deps:
	@scripts/ensure-fuzz-deps.sh

fuzz-build: fuzz-deps
	$(CMAKE) -S fuzz --preset fuzz >/dev/null
	$(CMAKE) --build build/fuzz

fuzz: fuzz-build
	scripts/run-fuzzers.sh $(FUZZ_SECONDS)

fuzz-ci: fuzz-build
	scripts/run-fuzzers.sh 20

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp')

format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf build
