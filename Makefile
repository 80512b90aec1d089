# Two entry points: `make test` and `make run`. Both set the machine up first.
JOBS ?= $(shell nproc)

.PHONY: bootstrap test run bench

bootstrap:
	@tools/bootstrap.sh

test: bootstrap
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

run: bootstrap
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target dovar-voice
	build/release/src/shell/dovar-voice

bench: bootstrap
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	@set -e; for b in build/release/bench/*_bench; do echo "== $$b"; $$b; done
