# Front door to the CMake presets. `make selfcheck` and `make test` are the quick start; both
# install missing build dependencies first (scripts/ensure-deps.sh).
.PHONY: all deps selfcheck test tsan-selfcheck bench format format-check clean

CMAKE ?= cmake
CTEST ?= ctest

all: test

deps:
	@scripts/ensure-deps.sh

selfcheck: deps
	$(CMAKE) --preset release >/dev/null
	$(CMAKE) --build --preset release --target service-selfcheck
	./build/release/crates/selfcheck/service-selfcheck

test: deps
	$(CMAKE) --preset debug >/dev/null
	$(CMAKE) --build --preset debug
	$(CTEST) --preset debug

tsan-selfcheck: deps
	$(CMAKE) --preset tsan >/dev/null
	$(CMAKE) --build --preset tsan
	./build/tsan/crates/selfcheck/service-selfcheck
	$(CTEST) --preset tsan

# BENCH_ARGS go to service-bench, such as --benchmark_filter=read_all_cards.
bench: deps
	$(CMAKE) --preset release >/dev/null
	$(CMAKE) --build --preset release --target service-bench
	./build/release/crates/service/bench/service-bench $(BENCH_ARGS)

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

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp')

format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf build
