# --- the corpus command: pcmflux-convert ---------------------------------------

# Its tests in a venv made afresh from CPython 3.11 with the native wheel and
# all three of the command's extras (soundfile, tqdm, Ray), so that FLAC, Ogg
# and MP3 input, the progress bar on a terminal and the Ray runner are all
# tested; PCMFLUX_REQUIRE_INTEGRATIONS turns a missing one into a failure
# instead of a skip. The installed console script is called once too. The Ray
# test starts a local Ray of 2 CPUs of its own.
CORPUS_VENV := .venv/corpus
CORPUS_BENCH_VENV := .venv/corpus-bench
CORPUS_TESTS := tests/test_convert.py tests/test_convert_wav.py tests/test_convert_ray.py
SOX_APT := apt-get install -y -q -o DPkg::Lock::Timeout=600 sox >/dev/null 2>&1

.PHONY: test-corpus bench-corpus

test-corpus: $(WHEEL_STAMP)
	rm -rf $(CORPUS_VENV)
	$(PY311) -m venv $(CORPUS_VENV)
	$(CORPUS_VENV)/bin/python -m pip install -q "$(NATIVE_WHEEL)[formats,progress,ray]" pytest numpy
	$(CORPUS_VENV)/bin/pcmflux-convert --help >/dev/null
	PCMFLUX_REQUIRE_INTEGRATIONS=1 $(CORPUS_VENV)/bin/python -m pytest -p no:cacheprovider $(CORPUS_TESTS)

# benchmarks/bench_corpus.py: about two hours of generated WAV converted to
# 16 kHz mono by pcmflux-convert (pool and Ray), sox and soxr, two processes
# each. The venv is kept between runs; the wheel is reinstalled each time.
# sox comes from Debian (installed here when missing, if we are root with
# apt-get). ARGS passes options on, e.g. ARGS="--hours 0.5".
$(CORPUS_BENCH_VENV)/bin/python:
	$(PY311) -m venv $(CORPUS_BENCH_VENV)

bench-corpus: $(WHEEL_STAMP) | $(CORPUS_BENCH_VENV)/bin/python
	@command -v sox >/dev/null 2>&1 || { [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 && \
	  { $(SOX_APT) || { apt-get update -q >/dev/null 2>&1 && $(SOX_APT); }; }; } || \
	  { echo "bench-corpus needs sox (Debian package sox), and only root with apt-get installs it here"; exit 1; }
	$(CORPUS_BENCH_VENV)/bin/python -m pip install -q numpy soxr 'soundfile>=0.12' 'ray>=2.9'
	$(CORPUS_BENCH_VENV)/bin/python -m pip install -q --force-reinstall --no-deps $(NATIVE_WHEEL)
	$(CORPUS_BENCH_VENV)/bin/python benchmarks/bench_corpus.py $(ARGS)
