"""Every example runs as shipped, with no arguments, and does what it says."""
import importlib.util
import os
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
if not EXAMPLES.is_dir():  # the sdist carries the tests but not the examples
    pytest.skip("examples/ is not part of this tree", allow_module_level=True)

# Modules the examples import rather than run.
NOT_SCRIPTS = {"pcmflux_preload.py"}

# script -> lines its output must contain
EXPECTED = {
    "demo.py": ["output  out/demo_16k_mono.wav"],
    "worker_pool.py": ["fork-server preload built 4 tables", "4 -> 4"],
    "wav_convert.py": ["to out/wav_convert_out.wav: 48000 Hz x 2 ch 32-bit float (WAVE_FORMAT_IEEE_FLOAT)"],
    "asyncio_stream.py": ["identical to one-call conversion: True"],
    "pcmflux_pipecat.py": ["pcmflux   75 frames: 0 returned nothing",
                           "expected total round(72000 * 16000 / 48000) = 24000",
                           "file resampler: 200 ms at 8 kHz -> 3200 samples at 16 kHz",
                           "Twilio serializer resamples with PcmfluxResampler"],
}

# script -> module it needs beyond pcmflux and numpy. pipecat-ai is installed
# only by `make test-pipecat`, which sets PCMFLUX_REQUIRE_INTEGRATIONS so that
# a missing module fails there instead of skipping.
NEEDS = {"pcmflux_pipecat.py": "pipecat"}


def test_every_example_is_exercised():
    scripts = {p.name for p in EXAMPLES.glob("*.py")} - NOT_SCRIPTS
    assert scripts == set(EXPECTED)


@pytest.mark.parametrize("script", sorted(EXPECTED))
def test_example_runs(script, tmp_path):
    needed = NEEDS.get(script)
    if needed and importlib.util.find_spec(needed) is None and not os.environ.get("PCMFLUX_REQUIRE_INTEGRATIONS"):
        pytest.skip(f"{script} needs {needed}, not installed here; `make test-pipecat` runs it")
    proc = subprocess.run([sys.executable, str(EXAMPLES / script)], capture_output=True, text=True,
                          cwd=tmp_path, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    for line in EXPECTED[script]:
        assert line in proc.stdout, proc.stdout


def read_float_wav(path):
    """Rate, channels and samples of a WAVE_FORMAT_IEEE_FLOAT file, parsed here
    independently of the example's own writer."""
    raw = path.read_bytes()
    assert raw[:4] == b"RIFF" and raw[8:12] == b"WAVE"
    assert struct.unpack_from("<I", raw, 4)[0] == len(raw) - 8
    pos, chunks = 12, {}
    while pos < len(raw):
        size = struct.unpack_from("<I", raw, pos + 4)[0]
        chunks[raw[pos:pos + 4]] = raw[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    tag, channels, rate, byte_rate, align, bits = struct.unpack_from("<HHIIHH", chunks[b"fmt "])
    assert (tag, bits, align, byte_rate) == (3, 32, 4 * channels, 4 * channels * rate)
    samples = np.frombuffer(chunks[b"data"], "<f4").reshape(-1, channels)
    assert struct.unpack("<I", chunks[b"fact"])[0] == len(samples)
    return rate, channels, samples


def test_wav_converter_float_output_holds_the_tones(tmp_path):
    proc = subprocess.run([sys.executable, str(EXAMPLES / "wav_convert.py")], capture_output=True,
                          text=True, cwd=tmp_path, timeout=300)
    assert proc.returncode == 0, proc.stderr
    rate, channels, samples = read_float_wav(tmp_path / "out" / "wav_convert_out.wav")
    assert (rate, channels) == (48000, 2)
    assert np.array_equal(samples[:, 0], samples[:, 1])  # the mono mix on both channels
    # 440 Hz and 660 Hz at amplitude 10362/32768, averaged to mono: each tone
    # at half that amplitude, so an RMS of 0.158 away from the edges.
    body = samples[2000:-2000, 0].astype(float)
    assert abs(np.sqrt(np.mean(body ** 2)) - 10362 / 32768 / 2) < 0.002
    spectrum = np.abs(np.fft.rfft(body * np.hanning(body.size)))
    freqs = np.fft.rfftfreq(body.size, 1 / rate)
    near = (np.abs(freqs - 440) < 20) | (np.abs(freqs - 660) < 20)
    assert spectrum[np.abs(freqs - 440) < 5].max() > 1000 * spectrum[~near].max()
    assert spectrum[np.abs(freqs - 660) < 5].max() > 1000 * spectrum[~near].max()
