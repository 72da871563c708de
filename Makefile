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

bench: deps
	$(CMAKE) --preset release >/dev/null
	$(CMAKE) --build --preset release --target service-bench
	./build/release/crates/service/bench/service-bench

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp')

format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf build
