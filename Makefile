# Everything runs in virtual environments under .venv/ that these targets
# create themselves; a fresh machine needs only CPython 3.11 (and, for the
# test target, a newer CPython too), make and a C++20 compiler.

PY311 ?= $(shell tools/find-python 3.11)
PYNEW ?= $(shell tools/find-python newest)
VENV311 := .venv/py311
VENVNEW := .venv/pynew
TEST_DEPS := pytest numpy hypothesis mypy cmake

.PHONY: all wheel demo test test-311 test-new audit bench clean emulator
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

# Build once, audit the wheel, then run the whole suite on 3.11 and on the
# newest CPython here with the very same module file.
test: emulator audit test-311 test-new

bench: $(WHEEL_STAMP)
	$(VENV311)/bin/python -m pip install -q --force-reinstall --no-deps dist/pcmflux-*.whl
	$(VENV311)/bin/python -m pip install -q numpy soxr samplerate scipy
	$(VENV311)/bin/python benchmarks/bench_throughput.py $(ARGS)

clean:
	rm -rf dist build .venv out
