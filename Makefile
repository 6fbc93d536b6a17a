PYTHON ?= python3
BUILD  ?= build/dev
ASAN_BUILD ?= build/asan
JOBS ?= $(shell nproc)
# Processes the Python suite runs in (pytest-xdist).
PYTEST_WORKERS ?= $(JOBS)
CMAKE_ARGS ?=
# ON compiles in unity batches: a faster cold build (CI), slower rebuilds after an edit (UNITY=OFF).
# Unset, a configured tree keeps its setting, and a new tree takes its own default: ON for the
# sanitizer tree (make test), OFF for the plain one.
UNITY ?=
# cached DIR NAME: the shell command that prints NAME's value in DIR's CMake cache, of any type (a
# variable given on the command line, as Python_EXECUTABLE, is cached as UNINITIALIZED).
cached = sed -n 's/^$(2):[A-Z]*=//p' $(1)/CMakeCache.txt 2>/dev/null
# tree-unity DIR DEFAULT: the setting DIR is configured with.
tree-unity = $(or $(UNITY),$(shell $(call cached,$(1),NUVRO_UNITY)),$(2))
# The interpreter that builds and runs: PYTHON itself, or the project's .venv made from it where
# PYTHON refuses pip installs (tools/python.sh).
PY = $(shell bash tools/python.sh $(PYTHON))
# Another interpreter the sanitizer tree builds the module for and runs the Python suite with, after
# PYTHON's run (make test ALSO_PYTHON=...; CI names 3.13). Its module shares the engine archives.
ALSO_PYTHON ?=
ALSO_PY = $(if $(ALSO_PYTHON),$(shell bash tools/python.sh $(ALSO_PYTHON)))

export PYTHONPATH := $(CURDIR)/$(BUILD)/python

.PHONY: deps deps-test configure build test test-engine test-python demo clean asan asan-configure asan-build \
  asan-engine asan-python fuzz

deps:
	@PYTHON=$(PYTHON) bash tools/setup-deps.sh

deps-test:
	@PYTHON=$(PYTHON) bash tools/setup-deps.sh --test
	@$(if $(ALSO_PYTHON),PYTHON=$(ALSO_PYTHON) bash tools/setup-deps.sh --test)

# configure-tree DIR EXTRA-ARGS ALSO-PY UNITY-DEFAULT: configures DIR once, and again when the
# interpreters or UNITY changed.
define configure-tree
	@py="$(PY)"; also="$(3)"; unity="$(call tree-unity,$(1),$(4))"; if [ ! -f $(1)/build.ninja ] || \
	  [ "$$($(call cached,$(1),Python_EXECUTABLE))" != "$$py" ] || \
	  [ "$$($(call cached,$(1),NUVRO_ALSO_PYTHON))" != "$$also" ] || \
	  [ "$$($(call cached,$(1),NUVRO_UNITY))" != "$$unity" ]; then \
	  cmake -S . -B $(1) -G Ninja -DPython_EXECUTABLE="$$py" -DNUVRO_ALSO_PYTHON="$$also" \
	    -DNUVRO_UNITY=$$unity $(2) $(CMAKE_ARGS); fi
endef

configure: deps
	$(call configure-tree,$(BUILD),,,OFF)

# The Python module and its test seams; the engine tests are built in the sanitizer tree.
build: configure
	cmake --build $(BUILD) -j $(JOBS) --target _native

demo: build
	$(PY) examples/quickstart.py

# The release wheel for PYTHON, repaired to manylinux_2_35 and checked (tools/wheel.sh); lands in
# build/dist. Its check runs the distribution tests against the installed wheel, hence deps-test.
.PHONY: wheel
wheel: deps-test
	@JOBS=$(JOBS) PYTHON=$(PYTHON) bash tools/wheel.sh

# The Python suite against the module of the plain build (quicker to rebuild after an edit).
test-python: deps-test build
	$(PY) -m pytest tests/python -q -n $(PYTEST_WORKERS)

# The whole suite, in one tree built with AddressSanitizer and UndefinedBehaviorSanitizer: the
# engine tests, the fuzz corpus replays, and the Python suite against the sanitized module. A plain
# run of the same tests would find nothing more, and one tree compiles the engine once.
test: asan

test-engine: asan-engine

# ---- sanitizers: ASan + UBSan in their own build dir --------------------------------------
SAN_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer
UBSAN_ENV := UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Engine tests run with leak checking; tests named in ASAN_NO_LEAKS (a ctest regex) run without.
ASAN_NO_LEAKS ?=
ASAN_ENGINE_ENV := $(UBSAN_ENV) ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1
# The interpreter is not built with the sanitizers: preload their runtimes, and leave out leak
# checking, which would report what CPython keeps until exit. Reports go to files as well, since
# pytest captures the stderr of a process that the sanitizer then ends.
ASAN_REPORTS := $(CURDIR)/$(ASAN_BUILD)/reports
ASAN_PYTHON_ENV := UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$(ASAN_REPORTS)/ubsan \
  ASAN_OPTIONS=detect_leaks=0:log_path=$(ASAN_REPORTS)/asan \
  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)"
# The engine test executables and the fuzz replayer of the sanitizer tree.
ASAN_ENGINE_TARGETS = $$(ninja -C $(ASAN_BUILD) -t targets all | \
  sed -n 's/^\(engine_[a-z0-9_]*_tests\|fuzz_replay\): .*/\1/p')

asan-configure: deps-test
	$(call configure-tree,$(ASAN_BUILD),-DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SAN_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(SAN_FLAGS)",$(ALSO_PY),ON)

# Builds the engine tests, the replayers and the module in one go, so the build keeps every core busy.
asan-build: asan-configure
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target $(ASAN_ENGINE_TARGETS) _native $(if $(ALSO_PY),_native_also)

# Every ctest test, as one shell command (asan-engine builds only what it runs).
ASAN_ENGINE_CTEST = $(ASAN_ENGINE_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) \
  $(if $(ASAN_NO_LEAKS),-E '$(ASAN_NO_LEAKS)' && $(subst detect_leaks=1,detect_leaks=0,$(ASAN_ENGINE_ENV)) \
  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -R '$(ASAN_NO_LEAKS)')

# PYTEST_ARGS picks tests (for example tests/python/test_gc_cycles.py); the whole suite by default.
PYTEST_ARGS ?= tests/python
ASAN_PYTEST = $(ASAN_PYTHON_ENV) PYTHONPATH=$(CURDIR)/$(ASAN_BUILD)/python $(PY) -m pytest $(PYTEST_ARGS) -q \
  -n $(PYTEST_WORKERS)
# The same suite with ALSO_PYTHON and its copy of the module; nothing when it is not set.
ASAN_PYTEST_ALSO = $(if $(ALSO_PY),echo "== Python suite with $$($(ALSO_PY) -V)" && $(ASAN_PYTHON_ENV) \
  PYTHONPATH=$(CURDIR)/$(ASAN_BUILD)/python-also $(ALSO_PY) -m pytest $(PYTEST_ARGS) -q -n $(PYTEST_WORKERS),true)
# Fails the recipe when the sanitizers reported anything from inside the interpreter.
ASAN_REPORTS_CHECK = if ls $(ASAN_REPORTS)/* >/dev/null 2>&1; then \
  echo "== sanitizer reports"; cat $(ASAN_REPORTS)/*; exit 1; fi

asan-engine: asan-configure
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target $(ASAN_ENGINE_TARGETS)
	$(ASAN_ENGINE_CTEST)

asan-python: asan-configure
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target _native $(if $(ALSO_PY),_native_also)
	@rm -rf $(ASAN_REPORTS); mkdir -p $(ASAN_REPORTS)
	@status=0; $(ASAN_PYTEST) || status=$$?; $(ASAN_PYTEST_ALSO) || status=$$?; $(ASAN_REPORTS_CHECK); exit $$status

# The engine tests run beside the Python suite: each alone leaves cores idle (the longest engine
# tests, one interpreter), and together they finish minutes sooner. Their output follows pytest's.
ENGINE_LOG = $(ASAN_BUILD)/engine-tests.log
asan: asan-build
	@rm -rf $(ASAN_REPORTS); mkdir -p $(ASAN_REPORTS)
	@echo "== engine tests and fuzz replays run beside the Python suite; their output follows it"
	@( $(ASAN_ENGINE_CTEST) ) > $(ENGINE_LOG) 2>&1 & engine=$$!; trap 'kill $$engine 2>/dev/null' INT TERM; \
	status=0; echo "== Python suite with $$($(PY) -V)"; $(ASAN_PYTEST) || status=$$?; \
	$(ASAN_PYTEST_ALSO) || status=$$?; \
	engine_status=0; wait $$engine || engine_status=$$?; \
	echo "== engine tests and fuzz replays"; cat $(ENGINE_LOG); \
	if [ $$engine_status -ne 0 ]; then echo "== engine tests failed"; status=1; fi; \
	$(ASAN_REPORTS_CHECK); exit $$status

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
	@NUVRO_FUZZ_DEPS=1 PYTHON=$(PYTHON) bash tools/setup-deps.sh
	test -f $(FUZZ_BUILD)/build.ninja || cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	  -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DNUVRO_FUZZ=ON -DNUVRO_BUILD_TESTS=OFF \
	  -DPython_EXECUTABLE="$(PY)" -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" $(CMAKE_ARGS)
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
