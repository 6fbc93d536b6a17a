PYTHON ?= python3
BUILD  ?= build/dev
JOBS   ?= $(shell nproc)
CMAKE_ARGS ?=

export PYTHONPATH := $(CURDIR)/$(BUILD)/python

.PHONY: deps configure build test test-engine test-python demo clean asan asan-engine asan-python fuzz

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

# ---- sanitizers: ASan + UBSan in their own build dir --------------------------------------
ASAN_BUILD ?= build/asan
SAN_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer
UBSAN_ENV := UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Engine tests run with leak checking; tests named in ASAN_NO_LEAKS (a ctest regex) run without.
ASAN_NO_LEAKS ?=
ASAN_ENGINE_ENV := $(UBSAN_ENV) ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1
# The interpreter is not built with the sanitizers: preload their runtimes, and leave out
# leak checking, which would report what CPython keeps until exit.
ASAN_PYTHON_ENV := $(UBSAN_ENV) ASAN_OPTIONS=detect_leaks=0 \
  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)"

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DPython_EXECUTABLE=$$(command -v $(PYTHON)) \
	  -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SAN_FLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$(SAN_FLAGS)" $(CMAKE_ARGS)

# Builds only the engine test and replayer executables, then runs every ctest test.
asan-engine: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target $$(ninja -C $(ASAN_BUILD) -t targets all | \
	  sed -n 's/^\(engine_[a-z0-9_]*_tests\|fuzz_[a-z0-9_]*_replay\): .*/\1/p')
	$(ASAN_ENGINE_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) \
	  $(if $(ASAN_NO_LEAKS),-E '$(ASAN_NO_LEAKS)')
	$(if $(ASAN_NO_LEAKS),$(subst detect_leaks=1,detect_leaks=0,$(ASAN_ENGINE_ENV)) \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -R '$(ASAN_NO_LEAKS)')

asan-python: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(ASAN_PYTHON_ENV) PYTHONPATH=$(CURDIR)/$(ASAN_BUILD)/python $(PYTHON) -m pytest tests/python -q

asan: asan-engine asan-python

# ---- fuzzing: libFuzzer executables built with clang -------------------------------------
FUZZ_BUILD ?= build/fuzz
FUZZ_CXX ?= clang++-19
FUZZ_SECONDS ?= 60
# Which targets to run (names from fuzz/CMakeLists.txt); all by default.
FUZZ_TARGETS ?= $(patsubst fuzz/corpus/%,%,$(wildcard fuzz/corpus/*))
FUZZ_FLAGS := -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer

# New inputs go to $(FUZZ_BUILD)/corpus/NAME, crashers to $(FUZZ_BUILD)/crashers/NAME; copy a
# crasher into fuzz/corpus/NAME once its fault is mended so the engine tests replay it.
fuzz:
	@NUVRO_FUZZ_DEPS=1 bash tools/setup-deps.sh
	test -f $(FUZZ_BUILD)/build.ninja || cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	  -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DNUVRO_FUZZ=ON -DNUVRO_BUILD_TESTS=OFF \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@failed=""; sym=$$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true); \
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/crashers/$$t; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  env $${sym:+ASAN_SYMBOLIZER_PATH=$$sym} $(UBSAN_ENV) ASAN_OPTIONS=detect_leaks=1 $(FUZZ_BUILD)/fuzz/fuzz_$$t \
	    -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/crashers/$$t/ $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t \
	    || failed="$$failed $$t"; \
	done; \
	if [ -n "$$failed" ]; then echo "crashers found for:$$failed (see $(FUZZ_BUILD)/crashers)"; exit 1; fi

clean:
	rm -rf build
