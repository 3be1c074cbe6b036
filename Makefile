# Everything runs in virtual environments under .venv/ that these targets
# create themselves; a fresh machine needs only CPython 3.11 (and, for the
# test target, a newer CPython too), make and a C++20 compiler.

PY311 ?= $(shell tools/find-python 3.11)
PYNEW ?= $(shell tools/find-python newest)
VENV311 := .venv/py311
VENVNEW := .venv/pynew
TEST_DEPS := pytest numpy hypothesis mypy cmake

.PHONY: all wheel demo test test-311 test-new sanitize audit bench clean emulator
.NOTPARALLEL:

all: wheel

$(VENV311)/bin/python:
	$(PY311) -m venv $(VENV311)
	$(VENV311)/bin/python -m pip install -q --upgrade pip

$(VENVNEW)/bin/python:
	$(PYNEW) -m venv $(VENVNEW)
	$(VENVNEW)/bin/python -m pip install -q --upgrade pip

SOURCES := $(shell find src -type f) CMakeLists.txt pyproject.toml
WHEEL_STAMP := dist/.built

# One cp311-abi3 wheel, built against the 3.11 headers; every interpreter
# from 3.11 on loads the same module file.
$(WHEEL_STAMP): $(SOURCES) | $(VENV311)/bin/python
	rm -rf dist
	$(VENV311)/bin/python -m pip wheel . -w dist --no-deps -q
	touch $@

wheel: $(WHEEL_STAMP)

demo: $(WHEEL_STAMP)
	$(VENV311)/bin/python -m pip install -q --force-reinstall --no-deps dist/pcmflux-*.whl
	$(VENV311)/bin/python examples/demo.py $(ARGS)

audit: $(WHEEL_STAMP)
	$(VENV311)/bin/python -m pip install -q abi3audit
	$(VENV311)/bin/abi3audit --strict --verbose dist/pcmflux-*.whl

test-311: $(WHEEL_STAMP) $(VENV311)/bin/python
	$(VENV311)/bin/python -m pip install -q $(TEST_DEPS)
	$(VENV311)/bin/python -m pip install -q --force-reinstall --no-deps dist/pcmflux-*.whl
	$(VENV311)/bin/python -m pytest tests

test-new: $(WHEEL_STAMP) $(VENVNEW)/bin/python
	$(VENVNEW)/bin/python -m pip install -q $(TEST_DEPS)
	$(VENVNEW)/bin/python -m pip install -q --force-reinstall --no-deps dist/pcmflux-*.whl
	$(VENVNEW)/bin/python -m pytest tests

# The CPU-independence test runs the module under user-mode emulation of a CPU
# without AVX; fetch the emulator where we may (root with apt), else that one
# test reports itself skipped.
emulator:
	@command -v qemu-x86_64 >/dev/null 2>&1 || [ "$$(uname -m)" != x86_64 ] || \
	{ [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 && \
	  { apt-get install -y -q qemu-user >/dev/null 2>&1 || \
	    { apt-get update -q >/dev/null 2>&1 && apt-get install -y -q qemu-user >/dev/null 2>&1; }; }; } || \
	echo "note: qemu-user is not installed; the CPU-independence test will be skipped"

# The whole suite once more, against a build of the module with
# AddressSanitizer and UndefinedBehaviorSanitizer. The interpreter itself is
# not instrumented, so the ASan runtime is preloaded ahead of everything,
# together with the shared libstdc++ whose operator new and delete it must
# interpose; PYTHONMALLOC=malloc sends the interpreter's own allocations
# through ASan as well. Leak detection is off because the interpreter leaves
# memory allocated at exit on purpose. Any report stops the run.
# PCMFLUX_TEST_UNDER_ASAN tells the tests that cannot run this way (CPU
# emulation, memory measurements, memory cgroups) to skip themselves. The
# newest CPython runs it, since only from 3.12 can Python classes export
# buffers, which the binding must handle too.
SAN_CXX ?= g++
SAN_VENV := .venv/sanitize
SAN_DIST := dist-sanitize
SAN_STAMP := $(SAN_DIST)/.built
SAN_PRELOAD = $(shell $(SAN_CXX) -print-file-name=libasan.so) $(shell $(SAN_CXX) -print-file-name=libstdc++.so)

$(SAN_VENV)/bin/python:
	$(PYNEW) -m venv $(SAN_VENV)
	$(SAN_VENV)/bin/python -m pip install -q --upgrade pip

$(SAN_STAMP): $(SOURCES) | $(VENV311)/bin/python
	rm -rf $(SAN_DIST)
	CXX=$(SAN_CXX) $(VENV311)/bin/python -m pip wheel . -w $(SAN_DIST) --no-deps -q \
	  -C cmake.define.PCMFLUX_SANITIZE=ON
	touch $@

sanitize: $(SAN_STAMP) $(SAN_VENV)/bin/python
	$(SAN_VENV)/bin/python -m pip install -q $(TEST_DEPS)
	$(SAN_VENV)/bin/python -m pip install -q --force-reinstall --no-deps $(SAN_DIST)/pcmflux-*.whl
	LD_PRELOAD="$(SAN_PRELOAD)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	PCMFLUX_TEST_UNDER_ASAN=1 \
	  $(SAN_VENV)/bin/python -m pytest tests

# Build once, audit the wheel, then run the whole suite on 3.11 and on the
# newest CPython here with the very same module file, and under sanitizers.
test: emulator audit test-311 test-new sanitize

bench: $(WHEEL_STAMP)
	$(VENV311)/bin/python -m pip install -q --force-reinstall --no-deps dist/pcmflux-*.whl
	$(VENV311)/bin/python -m pip install -q numpy soxr samplerate scipy
	$(VENV311)/bin/python benchmarks/bench_throughput.py $(ARGS)

clean:
	rm -rf dist $(SAN_DIST) build .venv out
