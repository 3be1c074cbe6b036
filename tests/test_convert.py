"""pcmflux-convert on a generated corpus: mixed rates, channels and sample
formats, nested folders, empty and very short files, broken files and files
that are not audio. The command runs as a subprocess (`python -m
pcmflux_tools.convert`), as a user runs it."""
import fcntl
import hashlib
import importlib.util
import math
import os
import pty
import signal
import struct
import subprocess
import sys
import termios
from pathlib import Path

import numpy as np
import pcmflux_tools
import pytest
from pcmflux_tools.aligned import AlignedStream, output_frames

REQUIRE = bool(os.environ.get("PCMFLUX_REQUIRE_INTEGRATIONS"))
# The command runs from the pcmflux_tools this process imports (the installed
# wheel's, or python/ on PYTHONPATH while developing).
PYTHON_DIR = Path(pcmflux_tools.__file__).resolve().parent.parent
if importlib.util.find_spec("pcmflux_tools.convert") is None and not REQUIRE:
    pytest.skip("this pcmflux_tools has no convert module (a wheel built before it)", allow_module_level=True)

# A tone per channel, well inside every rate's band: left and right differ so
# that a swap shows.
TONES = (300.0, 470.0)
AMPLITUDE = 0.5


def tone(rate, channels, frames):
    t = np.arange(frames) / rate
    return np.stack([AMPLITUDE * np.sin(2 * np.pi * TONES[c] * t) for c in range(channels)], axis=1)


def write_wav(path, x, rate, kind, bits, extensible=False):
    """A WAV file of float samples x (frames x channels) in -1..1, written here
    independently of the package: kind "pcm" (8/16/24/32 bits) or "float"."""
    frames, channels = x.shape
    if kind == "float":
        data = x.astype("<f4" if bits == 32 else "<f8").tobytes()
    elif bits == 8:
        data = (np.round(x * 127) + 128).astype(np.uint8).tobytes()
    else:
        ints = np.round(x * (2 ** (bits - 1) - 1)).astype("<i4")
        data = ints.astype("<i2").tobytes() if bits == 16 else (
            ints.tobytes() if bits == 32 else np.frombuffer(ints.tobytes(), np.uint8).reshape(-1, 4)[:, :3].tobytes())
    tag = 3 if kind == "float" else 1
    align = channels * bits // 8
    fmt = struct.pack("<HHIIHH", 0xFFFE if extensible else tag, channels, rate, rate * align, align, bits)
    if extensible:
        fmt += struct.pack("<HHI", 22, bits, 0) + struct.pack("<H", tag) + bytes.fromhex("000000001000800000aa00389b71")
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    if len(data) % 2:
        body += b"\0"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)
    return data


def expected_int16(data, kind, bits):
    """int16 samples of a file's data by the documented rules (written out
    here, not taken from the package)."""
    if kind == "float":
        x = np.frombuffer(data, "<f4" if bits == 32 else "<f8").astype(np.float64)
        return np.rint(np.clip(x * 32768, -32768, 32767)).astype(np.int16)
    if bits == 8:
        return ((np.frombuffer(data, np.uint8).astype(np.int32) - 128) * 256).astype(np.int16)
    if bits == 16:
        return np.frombuffer(data, "<i2").astype(np.int16)
    if bits == 24:
        b = np.frombuffer(data, np.uint8).reshape(-1, 3).astype(np.int64)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        v = np.where(v >= 1 << 23, v - (1 << 24), v)
        return np.minimum(np.floor((v + 128) / 256), 32767).astype(np.int16)
    v = np.frombuffer(data, "<i4").astype(np.int64)
    return np.minimum(np.floor((v + 32768) / 65536), 32767).astype(np.int16)


# (relative path, rate, channels, kind, bits, frames, extensible)
CORPUS = [
    ("speech/a/long_44k_stereo.wav", 44100, 2, "pcm", 16, 44100 * 3 + 17, False),
    ("speech/a/b/48k_mono_24.wav", 48000, 1, "pcm", 24, 48000 + 5, False),
    ("speech/22k_stereo_float.wav", 22050, 2, "float", 32, 22050 * 2 + 1, False),
    ("speech/8k_mono_32.wav", 8000, 1, "pcm", 32, 8000 + 3, False),
    ("16k_stereo_ext24.wav", 16000, 2, "pcm", 24, 16000 + 7, True),
    ("deep/er/still/48k_stereo_extfloat.wav", 48000, 2, "float", 32, 24000, True),
    ("misc/22k_mono_8bit.wav", 22050, 1, "pcm", 8, 5000, False),
    ("misc/44k_mono_double.wav", 44100, 1, "float", 64, 3000, False),
    ("misc/UPPER.WAV", 16000, 1, "pcm", 16, 1601, False),
    ("short/empty_48k.wav", 48000, 2, "pcm", 16, 0, False),
    ("short/one_frame_44k.wav", 44100, 1, "pcm", 16, 1, False),
    ("short/two_frames_44k.wav", 44100, 2, "pcm", 24, 2, False),
    ("short/three_frames_8k.wav", 8000, 1, "float", 32, 3, False),
]
BAD = {
    "broken/truncated.wav": "truncated",
    "broken/notes.wav": "not a RIFF/WAVE file",
}
IGNORED = ["readme.txt", "speech/a/transcript.json", "misc/cover.png"]


def make_corpus(root):
    """The corpus under root; returns {relative path: (rate, channels, int16 samples)}."""
    truth = {}
    for rel, rate, channels, kind, bits, frames, ext in CORPUS:
        data = write_wav(root / rel, tone(rate, channels, frames), rate, kind, bits, ext)
        truth[rel] = (rate, channels, expected_int16(data, kind, bits).reshape(-1, channels))
    raw = (root / CORPUS[0][0]).read_bytes()
    (root / "broken").mkdir()
    (root / "broken/truncated.wav").write_bytes(raw[: len(raw) // 2])
    (root / "broken/notes.wav").write_text("not audio, only named like it\n")
    for rel in IGNORED:
        (root / rel).write_text("{}")
    return truth


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    root = tmp_path_factory.mktemp("corpus") / "src"
    truth = make_corpus(root)
    return root, truth


def run(src, dst, *args, env_extra=None, check_rc=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PYTHON_DIR), env.get("PYTHONPATH")]))
    env.update(env_extra or {})
    proc = subprocess.run([sys.executable, "-m", "pcmflux_tools.convert", str(src), str(dst), *args],
                          capture_output=True, text=True, env=env, timeout=600)
    if check_rc is not None:
        assert proc.returncode == check_rc, proc.stdout + proc.stderr
    return proc


def read_out(path):
    """(tag, rate, channels, samples) of an output file, parsed here."""
    raw = path.read_bytes()
    assert raw[:4] == b"RIFF" and raw[8:12] == b"WAVE" and struct.unpack_from("<I", raw, 4)[0] == len(raw) - 8
    pos, chunks = 12, {}
    while pos + 8 <= len(raw):
        cid, size = raw[pos:pos + 4], struct.unpack_from("<I", raw, pos + 4)[0]
        chunks[cid] = raw[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    assert pos == len(raw)
    tag, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", chunks[b"fmt "])
    samples = np.frombuffer(chunks[b"data"], "<i2" if tag == 1 else "<f4").reshape(-1, channels)
    if tag == 3:
        assert struct.unpack("<I", chunks[b"fact"]) == (len(samples),)
    return tag, rate, channels, samples


def snapshot(root):
    """(inode, mtime_ns, size) of every file under root."""
    return {str(p.relative_to(root)): (p.stat().st_ino, p.stat().st_mtime_ns, p.stat().st_size)
            for p in root.rglob("*") if p.is_file()}


def hashes(root):
    return {str(p.relative_to(root)): hashlib.sha256(p.read_bytes()).hexdigest() for p in root.rglob("*")
            if p.is_file()}


def outputs(dst):
    return sorted(str(p.relative_to(dst)) for p in dst.rglob("*") if p.is_file() and not p.name.startswith("."))


def lag_in_samples(y, rate, freq):
    """How far a tone of `freq` in y lags the ideal one (starting at phase 0
    at frame 0), in output samples, by least squares over the middle."""
    m = np.arange(len(y))
    sl = slice(len(y) // 4, 3 * len(y) // 4)
    s, c = np.sin(2 * np.pi * freq * m / rate)[sl], np.cos(2 * np.pi * freq * m / rate)[sl]
    a, b = np.linalg.lstsq(np.stack([s, c], 1), y[sl], rcond=None)[0]
    return -math.atan2(b, a) / (2 * math.pi * freq) * rate


@pytest.fixture(scope="module")
def converted(corpus, tmp_path_factory):
    """The corpus converted to 16 kHz mono int16 with a pool of two workers."""
    src, truth = corpus
    dst = tmp_path_factory.mktemp("out") / "dst"
    before = hashes(src)
    proc = run(src, dst, "--rate", "16000", "--channels", "1", "--dtype", "i16", "--jobs", "2")
    return src, dst, truth, proc, before


def test_bad_files_are_named_and_the_rest_converted(converted):
    src, dst, truth, proc, _ = converted
    assert proc.returncode == 1, proc.stdout + proc.stderr
    for rel, reason in BAD.items():
        assert f"{src / rel}: " in proc.stderr and reason in proc.stderr.split(str(src / rel))[1].splitlines()[0]
    assert outputs(dst) == sorted(truth)  # no output for the bad files nor for the ignored ones
    assert (f"{len(truth)} converted, 0 skipped as done, {len(BAD)} failed ({len(IGNORED)} other files ignored)"
            in proc.stdout)
    assert not [p for p in dst.rglob("*") if p.name.endswith(".pcmflux-part")]


def test_inputs_are_unchanged(converted):
    src, _, _, _, before = converted
    assert hashes(src) == before


@pytest.mark.parametrize("rel", [c[0] for c in CORPUS])
def test_lengths_and_samples(converted, rel):
    """Exactly round(n * 16000 / in) frames, each the input's samples (by the
    int16 rules) mixed to mono and converted with zero delay."""
    _, dst, truth, _, _ = converted
    rate, channels, samples = truth[rel]
    tag, out_rate, out_channels, got = read_out(dst / rel)
    assert (tag, out_rate, out_channels) == (1, 16000, 1)
    assert len(got) == output_frames(len(samples), rate, 16000)
    stream = AlignedStream(rate, 16000, channels, downmix=True)
    want = np.frombuffer(stream.process(samples.astype("<i2").tobytes()) + stream.flush(), "<i2")
    assert np.array_equal(got[:, 0], want)


@pytest.mark.parametrize("rel", [c[0] for c in CORPUS if c[5] >= 8000])
def test_tones_are_not_delayed(converted, rel):
    _, dst, truth, _, _ = converted
    rate, channels, _ = truth[rel]
    _, _, _, got = read_out(dst / rel)
    y = got[:, 0].astype(np.float64)
    # A stereo input is averaged: the mix of both tones, each in its place.
    m = np.arange(len(y))
    basis = [f(2 * np.pi * f0 * m / 16000) for f0 in TONES[:channels] for f in (np.sin, np.cos)]
    sl = slice(len(y) // 4, 3 * len(y) // 4)
    coef = np.linalg.lstsq(np.stack(basis, 1)[sl], y[sl], rcond=None)[0]
    for k, f0 in enumerate(TONES[:channels]):
        a, b = coef[2 * k], coef[2 * k + 1]
        lag = -math.atan2(b, a) / (2 * math.pi * f0) * 16000
        assert abs(lag) < 0.01, f"{rel}: {f0} Hz lags {lag:.5f} samples"
        assert math.hypot(a, b) > 0.9 * AMPLITUDE * 32767 / channels


@pytest.mark.parametrize("rate, at", [(48000, [2403, 9000]), (44100, [4410, 8820 + 441])])
def test_impulses_come_out_centred_on_their_time(tmp_path, rate, at):
    """Impulses at input frames that fall on the 16 kHz grid come out as a
    response symmetric about that output frame: no delay, no fraction of one."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    x = np.zeros((rate // 2, 1))
    x[at, 0] = 0.9
    write_wav(src / "click.wav", x, rate, "pcm", 16)
    run(src, dst, "--rate", "16000", "--channels", "1", "--dtype", "f32", "--jobs", "1", check_rc=0)
    y = read_out(dst / "click.wav")[3][:, 0].astype(np.float64)
    for frame in at:
        m = frame * 16000 // rate
        assert m * rate == frame * 16000
        window = y[m - 40:m + 41]
        assert np.argmax(window) == 40
        assert np.abs(window - window[::-1]).max() < 1e-5 * window[40]


def test_channels_kept_when_asked_for_as_many(corpus, tmp_path):
    """--channels 2: stereo inputs keep left and right apart (not swapped, not
    mixed), mono inputs are copied onto both."""
    src, truth = corpus
    dst = tmp_path / "dst"
    run(src, dst, "--rate", "24000", "--channels", "2", "--dtype", "f32", "--jobs", "2", check_rc=1)
    for rel, rate, channels, *_ in CORPUS:
        _, out_rate, out_channels, got = read_out(dst / rel)
        assert (out_rate, out_channels) == (24000, 2) and len(got) == output_frames(len(truth[rel][2]), rate, 24000)
        if len(got) < 4000:
            continue
        if channels == 1:
            assert np.array_equal(got[:, 0], got[:, 1])
        else:
            for c in (0, 1):
                lag = lag_in_samples(got[:, c].astype(np.float64), 24000, TONES[c])
                assert abs(lag) < 0.01, f"{rel} channel {c}: lags {lag:.5f}"


def test_pool_and_single_process_write_the_same_bytes(converted, tmp_path):
    src, dst, *_ = converted
    alone = tmp_path / "alone"
    run(src, alone, "--rate", "16000", "--channels", "1", "--dtype", "i16", "--jobs", "1", check_rc=1)
    assert hashes(alone) == hashes(dst)


def test_second_run_rewrites_nothing_and_changed_options_redo(corpus, tmp_path):
    src, truth = corpus
    dst = tmp_path / "dst"
    args = ["--rate", "16000", "--channels", "1", "--dtype", "i16", "--jobs", "2"]
    run(src, dst, *args, check_rc=1)
    first = snapshot(dst)
    again = run(src, dst, *args, check_rc=1)
    assert f"0 converted, {len(truth)} skipped as done, {len(BAD)} failed" in again.stdout
    assert snapshot(dst) == first
    # A different rate, channel count or sample type is not "done": all redone.
    for changed in (["--rate", "8000"], ["--channels", "2"], ["--dtype", "f32"]):
        opts = dict(zip(args[::2], args[1::2]))
        opts.update(dict([changed]))
        proc = run(src, dst, *[x for kv in opts.items() for x in kv], check_rc=1)
        assert f"{len(truth)} converted, 0 skipped" in proc.stdout, changed
    # An input modified after its output was written is converted again.
    rel = CORPUS[1][0]
    run(src, dst, *args, check_rc=1)
    out_ino = (dst / rel).stat().st_ino
    later = (dst / rel).stat().st_mtime_ns + 10**9
    os.utime(src / rel, ns=(later, later))
    proc = run(src, dst, *args, check_rc=1)
    assert f"1 converted, {len(truth) - 1} skipped" in proc.stdout and (dst / rel).stat().st_ino != out_ino
    forced = run(src, dst, *args, "--force", check_rc=1)
    assert f"{len(truth)} converted, 0 skipped" in forced.stdout


def test_killed_run_leaves_no_partial_output_and_a_rerun_completes(corpus, tmp_path):
    """SIGKILL in the middle of the fourth output (a test hook makes the
    process kill itself there): three complete outputs, the fourth only as a
    temporary file; the next run removes that, keeps the three and does the rest."""
    src, truth = corpus
    dst = tmp_path / "dst"
    args = ["--rate", "16000", "--channels", "1", "--dtype", "i16", "--jobs", "1"]
    proc = run(src, dst, *args, env_extra={"_PCMFLUX_CONVERT_KILL_AFTER": "3"})
    assert proc.returncode == -signal.SIGKILL, proc.stdout + proc.stderr
    finals = outputs(dst)
    partials = [p for p in dst.rglob("*.pcmflux-part")]
    assert len(finals) == 3 and len(partials) == 1
    assert partials[0].stat().st_size > 44  # killed mid-write, samples were on their way
    for rel in finals:
        assert len(read_out(dst / rel)[3]) == output_frames(len(truth[rel][2]), truth[rel][0], 16000)
    kept = {rel: (dst / rel).stat().st_ino for rel in finals}
    done = run(src, dst, *args, check_rc=1)
    assert f"{len(truth) - 3} converted, 3 skipped as done" in done.stdout
    assert outputs(dst) == sorted(truth) and not list(dst.rglob("*.pcmflux-part"))
    assert {rel: (dst / rel).stat().st_ino for rel in finals} == kept


def test_worker_killed_in_a_pool_fails_its_files_not_the_outputs(corpus, tmp_path):
    """Pool workers that die mid-file: the command reports the files not
    converted, exits 1 and leaves no partial output at a final path."""
    src, truth = corpus
    dst = tmp_path / "dst"
    args = ["--rate", "16000", "--channels", "1", "--dtype", "i16", "--jobs", "2"]
    proc = run(src, dst, *args, env_extra={"_PCMFLUX_CONVERT_KILL_AFTER": "1"}, check_rc=1)
    assert "a worker process died" in proc.stderr
    finals = outputs(dst)
    assert 1 <= len(finals) < len(truth)
    for rel in finals:
        assert len(read_out(dst / rel)[3]) == output_frames(len(truth[rel][2]), truth[rel][0], 16000)
    run(src, dst, *args, check_rc=1)
    assert outputs(dst) == sorted(truth) and not list(dst.rglob("*.pcmflux-part"))


@pytest.mark.parametrize("where", ["same", "inside", "link into src", "src inside dst"])
def test_destination_overlapping_the_source_is_refused(tmp_path, where):
    src = tmp_path / "src"
    write_wav(src / "a.wav", tone(16000, 1, 100), 16000, "pcm", 16)
    link = tmp_path / "link"
    link.symlink_to(src / "sub", target_is_directory=True)
    dst = {"same": src, "inside": src / "out", "link into src": link / "out",
           "src inside dst": tmp_path}[where]
    before = snapshot(tmp_path)
    proc = run(src, dst, "--rate", "8000", "--channels", "1", "--dtype", "i16", check_rc=2)
    assert "SRC" in proc.stderr
    assert snapshot(tmp_path) == before


def test_formats_without_soundfile_name_the_extra(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    write_wav(src / "ok.wav", tone(8000, 1, 800), 8000, "pcm", 16)
    (src / "song.flac").write_bytes(b"fLaC" + bytes(100))
    # In this process (--jobs 1): pool workers would be fresh interpreters.
    code = ("import sys; sys.modules['soundfile'] = None; from pcmflux_tools.convert import main; "
            f"sys.exit(main([{str(src)!r}, {str(dst)!r}, '--rate', '16000', '--channels', '1', '--dtype', 'i16', "
            "'--jobs', '1']))")
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 1
    assert f"{src / 'song.flac'}: .flac files need the soundfile package: pip install 'pcmflux-audio[formats]'" \
        in proc.stderr
    assert outputs(dst) == ["ok.wav"]


def needs(module):
    if importlib.util.find_spec(module) is None:
        if REQUIRE:
            pytest.fail(f"{module} is not installed and PCMFLUX_REQUIRE_INTEGRATIONS is set")
        pytest.skip(f"{module} is not installed (the extras install it)")


def test_flac_ogg_mp3_through_soundfile(tmp_path):
    needs("soundfile")
    import soundfile as sf

    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    x = tone(44100, 2, 44100)
    cases = {"a/song.flac": ("FLAC", "PCM_24"), "b.ogg": ("OGG", "VORBIS"), "c.mp3": ("MP3", "MPEG_LAYER_III")}
    for rel, (fmt, subtype) in cases.items():
        (src / rel).parent.mkdir(exist_ok=True)
        sf.write(src / rel, x, 44100, format=fmt, subtype=subtype)
    write_wav(src / "a/song.wav", x, 44100, "pcm", 16)  # claims the FLAC file's output name
    proc = run(src, dst, "--rate", "16000", "--channels", "1", "--dtype", "i16", check_rc=1)
    assert "song.flac: its output a/song.wav is also the output of a/song.wav" in proc.stderr
    assert outputs(dst) == ["a/song.wav", "b.wav", "c.wav"]
    for rel in ("b.ogg", "c.mp3"):
        frames = sf.info(src / rel).frames
        got = read_out(dst / (rel.rsplit(".", 1)[0] + ".wav"))[3]
        assert len(got) == output_frames(frames, 44100, 16000)
        lag = lag_in_samples(got[:, 0].astype(np.float64), 16000, TONES[0])
        assert abs(lag) < 0.5, f"{rel}: {lag}"  # lossy codecs: only no gross delay
    # FLAC alone, lossless: the 24-bit samples rounded as a 24-bit WAV's are.
    flac_src, flac_dst = tmp_path / "fsrc", tmp_path / "fdst"
    flac_src.mkdir()
    sf.write(flac_src / "song.flac", x, 44100, format="FLAC", subtype="PCM_24")
    write_wav(tmp_path / "wsrc/song.wav", x, 44100, "pcm", 24)
    run(flac_src, flac_dst, "--rate", "16000", "--channels", "2", "--dtype", "i16", check_rc=0)
    run(tmp_path / "wsrc", tmp_path / "wdst", "--rate", "16000", "--channels", "2", "--dtype", "i16", check_rc=0)
    flac_out, wav_out = read_out(flac_dst / "song.wav")[3], read_out(tmp_path / "wdst/song.wav")[3]
    assert len(flac_out) == 16000 and np.abs(flac_out.astype(int) - wav_out).max() <= 1


def test_progress_bar_on_a_terminal(corpus, tmp_path):
    needs("tqdm")
    src, truth = corpus
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 160, 0, 0))
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    proc = subprocess.Popen([sys.executable, "-m", "pcmflux_tools.convert", str(src), str(tmp_path / "dst"),
                             "--rate", "16000", "--channels", "1", "--dtype", "i16", "--jobs", "2"],
                            stdout=subprocess.PIPE, stderr=slave, env=env)
    os.close(slave)
    screen = b""
    while True:
        try:
            got = os.read(master, 65536)
        except OSError:  # the terminal closed with the command
            break
        if not got:
            break
        screen += got
    out = proc.communicate(timeout=300)[0].decode()
    os.close(master)
    text = screen.decode(errors="replace")
    assert proc.returncode == 1
    assert f"files {len(truth) + len(BAD)}/{len(truth) + len(BAD)}" in text and "x real time" in text
    assert "100%|" in text and "not a RIFF/WAVE file" in text
    assert "[1/" not in out  # no per-file lines when the bar is shown


def test_batch_overlapping_syncs_gives_each_file_its_own_result(corpus, tmp_path):
    """run_batch (as pool and Ray workers run files) syncs and renames each
    output on a thread while the next converts: same bytes as one at a time,
    results in order, and a rename that fails fails that file alone."""
    from pcmflux_tools.corpus import plan
    from pcmflux_tools.transcode import Options, run_batch, run_job

    src, truth = corpus
    jobs = plan(str(src), str(tmp_path / "batch")).jobs
    blocked = next(j for j in jobs if j.rel == CORPUS[2][0])
    os.makedirs(os.path.join(blocked.dst, "in the way"))  # a folder where the output goes: rename fails
    opts = Options(16000, 1, "i16", False, str(src))
    results = run_batch(jobs, opts)
    assert [r.rel for r in results] == [j.rel for j in jobs]
    status = {r.rel: (r.status, r.message) for r in results}
    assert status[blocked.rel][0] == "failed" and "directory" in status[blocked.rel][1].lower()
    assert {rel for rel, (s, _) in status.items() if s == "failed"} == set(BAD) | {blocked.rel}
    one_by_one = [j.__class__(j.src, j.dst.replace(str(tmp_path / "batch"), str(tmp_path / "single")), j.rel, j.size)
                  for j in jobs]
    for job in one_by_one:
        run_job(job, opts)
    assert {k: v for k, v in hashes(tmp_path / "batch").items() if not k.startswith(blocked.rel)} == \
        {k: v for k, v in hashes(tmp_path / "single").items() if k != blocked.rel}
    assert not list((tmp_path / "batch").rglob("*.pcmflux-part"))
