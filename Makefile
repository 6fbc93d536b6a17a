PYTHON ?= python3
BUILD  ?= build/dev
JOBS   ?= $(shell nproc)
CMAKE_ARGS ?=

export PYTHONPATH := $(CURDIR)/$(BUILD)/python

.PHONY: deps configure build test test-engine test-python demo clean

deps:
	@bash tools/setup-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$$(command -v $(PYTHON)) $(CMAKE_ARGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-engine: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	$(PYTHON) -m pytest tests/python -q

test: test-engine test-python

demo: build
	$(PYTHON) examples/quickstart.py

clean:
	rm -rf build
