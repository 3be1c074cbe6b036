# --- framework adapters: pipecat and LiveKit ------------------------------------

# Each framework's tests in a venv made afresh from the newest CPython here
# (pipecat-ai needs 3.11 or later; livekit's wheels are py3-none, any CPython
# 3): the native wheel goes in WITH its extra, so that the extra's own
# requirement is what brings the framework in, plus pytest and numpy. pip's
# cache is used. PCMFLUX_REQUIRE_INTEGRATIONS turns a framework that failed to
# install into failures instead of skips.
FW_PYTHON ?= $(PYNEW)
FW_TEST_DEPS := pytest numpy
PIPECAT_VENV := .venv/pipecat
LIVEKIT_VENV := .venv/livekit
FW_BENCH_VENV := .venv/frameworks-bench

# $(call fw_venv,venv,extras): a fresh venv with the native wheel and extras.
define fw_venv
	rm -rf $(1)
	$(FW_PYTHON) -m venv $(1)
	$(1)/bin/python -m pip install -q "$(NATIVE_WHEEL)[$(2)]" $(FW_TEST_DEPS)
	$(1)/bin/python -m pip list 2>/dev/null | grep -iE '^(pcmflux-audio|pipecat-ai|livekit|soxr|numpy) '
endef

.PHONY: test-pipecat test-livekit bench-frameworks

test-pipecat: $(WHEEL_STAMP)
	$(call fw_venv,$(PIPECAT_VENV),pipecat)
	PCMFLUX_REQUIRE_INTEGRATIONS=1 $(PIPECAT_VENV)/bin/python -m pytest -p no:cacheprovider \
	  tests/test_frameworks_pipecat.py tests/test_frameworks_alignment.py \
	  "tests/test_examples.py::test_example_runs[pcmflux_pipecat.py]"

test-livekit: $(WHEEL_STAMP)
	$(call fw_venv,$(LIVEKIT_VENV),livekit)
	PCMFLUX_REQUIRE_INTEGRATIONS=1 $(LIVEKIT_VENV)/bin/python -m pytest -p no:cacheprovider \
	  tests/test_frameworks_livekit.py

# Per frame through each framework's interface, pcmflux's adapter beside the
# framework's own resampler (benchmarks/bench_frameworks.py), in one venv
# with both extras, kept between runs; the wheel is reinstalled each time.
# ARGS passes options on, e.g. ARGS="--rounds 15 --only livekit".
$(FW_BENCH_VENV)/bin/python:
	$(FW_PYTHON) -m venv $(FW_BENCH_VENV)

bench-frameworks: $(WHEEL_STAMP) | $(FW_BENCH_VENV)/bin/python
	$(FW_BENCH_VENV)/bin/python -m pip install -q "$(NATIVE_WHEEL)[pipecat,livekit]" numpy
	$(FW_BENCH_VENV)/bin/python -m pip install -q --force-reinstall --no-deps $(NATIVE_WHEEL)
	$(FW_BENCH_VENV)/bin/python benchmarks/bench_frameworks.py $(ARGS)
