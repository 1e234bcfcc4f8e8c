# Every target sets itself up on a fresh machine through scripts/bootstrap.
SHELL := /bin/bash
.SHELLFLAGS := -eo pipefail -c
RUN = out=$$(scripts/build) && PYTHONPATH=$$out $$(scripts/bootstrap)

.PHONY: build demo test bench test-sanitize fuzz clean

build:
	@scripts/build >/dev/null

demo:
	@$(RUN) examples/demo.py

test:
	@$(RUN) -m pytest -q tests

bench:
	@$(RUN) bench/run_all.py

test-sanitize:
	@scripts/test-sanitize

fuzz:
	@scripts/fuzz

clean:
	rm -rf build
