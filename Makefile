# Two entry points: `make test` and `make run`. Both set the machine up first.
JOBS ?= $(shell nproc)

.PHONY: bootstrap test run bench fuzz

bootstrap:
	@tools/bootstrap.sh

test: bootstrap
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $$(( $(JOBS) * 2 + 2 ))

run: bootstrap
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target dovar-voice
	build/release/src/shell/dovar-voice

bench: bootstrap
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	@set -e; for b in build/release/bench/*_bench; do echo "== $$b"; $$b; done
	@echo "== frontend_graph_bench"; node bench/frontend_graph_bench.mjs build/release/frontend/gallery build/release/graph-bench.json

# Fuzzing with clang's libFuzzer: not part of `make test`. Each program runs
# FUZZ_SECONDS from the encoder-made seeds; any crash, sanitizer report, leak
# or over-limit allocation fails the run.
FUZZ_SECONDS ?= 60
FUZZ_FLAGS = -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -malloc_limit_mb=64 -rss_limit_mb=1024

fuzz: bootstrap
	@set -e; missing=""; \
	for p in $$(grep -vE '^\s*(#|$$)' tools/fuzz-packages.txt); do \
	  dpkg-query -W -f='$${Status}' "$$p" 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  sudo=""; [ "$$(id -u)" -eq 0 ] || sudo=sudo; \
	  echo "fuzz: installing Debian packages:$$missing"; \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q; \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing; \
	fi
	cmake --preset fuzz
	cmake --build build/fuzz -j $(JOBS) --target dss_fuzz
	build/fuzz/fuzz/dss_fuzz_seeds build/fuzz/corpus
	@set -e; mkdir -p build/fuzz/artifacts; \
	for t in $$(cat build/fuzz/fuzz/entries.txt); do \
	  echo "== fuzz_$$t ($(FUZZ_SECONDS) s)"; \
	  build/fuzz/fuzz/fuzz_$$t $(FUZZ_FLAGS) -artifact_prefix=build/fuzz/artifacts/$$t- build/fuzz/corpus/$$t; \
	done
