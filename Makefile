# Every target sets itself up on a fresh machine through scripts/bootstrap.
SHELL := /bin/bash
PYTHON = $(shell scripts/bootstrap)

.PHONY: build demo test bench test-sanitize clean

build:
	@scripts/build

demo: build
	@$$(scripts/bootstrap) examples/demo.py

test: build
	@$$(scripts/bootstrap) -m pytest -q tests

bench: build
	@$$(scripts/bootstrap) bench/run_all.py

test-sanitize:
	@scripts/test-sanitize

clean:
	rm -rf build
