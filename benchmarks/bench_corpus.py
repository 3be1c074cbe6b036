"""Convert a generated corpus of about two hours to 16 kHz mono int16, four ways.

    python benchmarks/bench_corpus.py [--hours 2] [--workers 2] [--keep DIR]

The corpus: 16-bit WAV files of 10 to 60 s at 44.1, 48, 22.05 and 8 kHz,
mono and stereo (band-limited noise with tones), in a temporary folder. Each
contender converts all of it with `--workers` processes at once:

- pcmflux-convert --jobs N (the fork-server pool), run first and again last,
  so that a change in the machine's load during the run shows;
- sox, one process per file, N at a time with `xargs -P N` (`-D`: no dither,
  as the others add none; its `rate` effect at its default, high quality);
- soxr (its default HQ quality) with soundfile, in a pool of N processes;
- pcmflux-convert --ray, on a local Ray the command starts itself (its start
  is timed too), and on a Ray head already running (`ray start --head
  --block`, started here and stopped after).

One run each; times are wall-clock, files/s and x real time over the whole
corpus. The load average before each contender is printed beside it: on a
shared machine the figures move with what else runs. Needs sox (Debian
package `sox`), and soxr, soundfile and ray from PyPI.
"""
from __future__ import annotations

import argparse
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np

RATES = (44100, 48000, 22050, 8000)
OUT_RATE = 16000


def write_wav16(path: Path, x: np.ndarray, rate: int) -> None:
    channels = x.shape[1]
    data = x.astype("<i2").tobytes()
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * 2 * channels, 2 * channels, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(data)) + data
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)


def make_corpus(root: Path, hours: float, seed: int = 1) -> tuple[int, float]:
    """Files until `hours` of audio; returns (files, seconds)."""
    rng = np.random.default_rng(seed)
    root.mkdir(parents=True)
    total, n = 0.0, 0
    while total < hours * 3600:
        rate = int(rng.choice(RATES))
        channels = int(rng.integers(1, 3))
        seconds = float(rng.uniform(10, 60))
        frames = int(seconds * rate)
        t = np.arange(frames) / rate
        # Noise smoothed to below 3 kHz, and a tone per channel.
        noise = rng.standard_normal((frames, channels)).astype(np.float32)
        k = max(1, rate // 6000)
        noise = np.cumsum(noise, axis=0)
        noise[k:] -= noise[:-k].copy()
        noise /= k
        x = 3000 * noise + 6000 * np.sin(2 * np.pi * (220 + 110 * np.arange(channels)) * t[:, None])
        write_wav16(root / f"f{n:04d}_{rate}_{channels}ch.wav", np.clip(x, -32768, 32767), rate)
        total += frames / rate
        n += 1
    return n, total


def command(*args: str) -> list[str]:
    script = Path(sys.executable).with_name("pcmflux-convert")
    if script.exists():
        return [str(script), *args]
    return [sys.executable, "-m", "pcmflux_tools.convert", *args]


def run_pcmflux(src: Path, dst: Path, workers: int, extra=()) -> None:
    subprocess.run(command(str(src), str(dst), "--rate", str(OUT_RATE), "--channels", "1", "--dtype", "i16",
                           "--jobs", str(workers), *extra), check=True, stdout=subprocess.DEVNULL)


def run_sox(src: Path, dst: Path, workers: int) -> None:
    dst.mkdir()
    names = "\0".join(sorted(p.name for p in src.glob("*.wav"))) + "\0"
    subprocess.run(["xargs", "-0", "-P", str(workers), "-I{}", "sox", "-D", str(src / "{}"), "-r", str(OUT_RATE),
                    "-c", "1", "-b", "16", str(dst / "{}")], input=names.encode(), check=True)


def soxr_one(args: tuple[str, str]) -> None:
    import soundfile as sf
    import soxr

    src, dst = args
    x, rate = sf.read(src, dtype="float32", always_2d=True)
    y = soxr.resample(x.mean(axis=1), rate, OUT_RATE)
    sf.write(dst, y, OUT_RATE, subtype="PCM_16")


def run_soxr(src: Path, dst: Path, workers: int) -> None:
    dst.mkdir()
    jobs = [(str(p), str(dst / p.name)) for p in sorted(src.glob("*.wav"))]
    with ProcessPoolExecutor(workers) as pool:
        list(pool.map(soxr_one, jobs, chunksize=1))


class RayHead:
    """A Ray head of `workers` CPUs, run in the foreground (--block) as our
    own child, so that stopping it touches no other Ray on the machine."""

    def __init__(self, workers: int) -> None:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        ray = Path(sys.executable).with_name("ray")
        self.proc = subprocess.Popen([str(ray), "start", "--head", "--block", f"--port={self.port}",
                                      f"--num-cpus={workers}", "--include-dashboard=false",
                                      "--disable-usage-stats"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        self.address = f"127.0.0.1:{self.port}"
        for line in self.proc.stdout:
            if "Ray runtime started" in line:
                break
        else:
            raise RuntimeError("ray start --head did not start")

    def stop(self) -> None:
        self.proc.terminate()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--hours", type=float, default=2.0)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--keep", type=Path, help="generate the corpus here and keep it (default: a temporary folder)")
    ap.add_argument("--repeat", type=int, default=1,
                    help="list every generated file this many times (hard links): a larger corpus, made quickly")
    ap.add_argument("--only", default="pool,sox,soxr,ray-local,ray-head",
                    help="contenders to run, of pool, sox, soxr, ray-local, ray-head")
    args = ap.parse_args()
    missing = [m for m in ("soxr", "soundfile", "ray") if __import__("importlib.util").util.find_spec(m) is None]
    if shutil.which("sox") is None:
        missing.append("sox (apt-get install -y sox)")
    if missing:
        print(f"bench_corpus needs: {', '.join(missing)}", file=sys.stderr)
        return 2

    base = Path(tempfile.mkdtemp(prefix="pcmflux-bench-")) if args.keep is None else args.keep
    src = base / "src"
    t0 = time.perf_counter()
    files, seconds = make_corpus(src, args.hours)
    for k in range(1, args.repeat):
        for p in sorted(src.glob("f*.wav")):
            if "_copy" not in p.name:
                os.link(p, p.with_name(f"{p.stem}_copy{k}.wav"))
    files, seconds = files * args.repeat, seconds * args.repeat
    size = sum(p.stat().st_size for p in src.iterdir())
    os.sync()  # the corpus on disk before any timing: no contender waits on its write-back
    print(f"corpus: {files} files, {seconds / 3600:.2f} h of audio, {size / 1e6:.0f} MB, made in "
          f"{time.perf_counter() - t0:.1f} s; {os.cpu_count()} cores, {args.workers} workers each")
    w = args.workers
    only = set(args.only.split(","))
    contenders = [(name, fn) for key, name, fn in [
        ("pool", "pcmflux-convert --jobs (first)", lambda d: run_pcmflux(src, d, w)),
        ("sox", f"sox, xargs -P {w}", lambda d: run_sox(src, d, w)),
        ("soxr", f"soxr + soundfile, pool of {w}", lambda d: run_soxr(src, d, w)),
        ("ray-local", "pcmflux-convert --ray (starts Ray)", lambda d: run_pcmflux(src, d, w, ["--ray"])),
        ("ray-head", "pcmflux-convert --ray ADDRESS", None),
        ("pool", "pcmflux-convert --jobs (last)", lambda d: run_pcmflux(src, d, w)),
    ] if key in only]
    rows = []
    for name, fn in contenders:
        dst = base / "out"
        shutil.rmtree(dst, ignore_errors=True)
        head = None
        if fn is None:
            head = RayHead(w)
            fn = lambda d, a=head.address: run_pcmflux(src, d, w, ["--ray", a])
        load = os.getloadavg()[0]
        t = time.perf_counter()
        try:
            fn(dst)
        finally:
            wall = time.perf_counter() - t
            if head is not None:
                head.stop()
        done = sum(1 for _ in dst.rglob("*.wav"))
        if done != files:
            print(f"{name}: {done} outputs for {files} files", file=sys.stderr)
            return 1
        rows.append((name, wall, load))
        print(f"  {name}: {wall:.2f} s (load average before: {load:.2f})", flush=True)
    shutil.rmtree(base / "out", ignore_errors=True)
    if args.keep is None:
        shutil.rmtree(base, ignore_errors=True)

    pools = [r[1] for r in rows if r[0].startswith("pcmflux-convert --jobs")]
    others = [r for r in rows if not r[0].startswith("pcmflux")]
    fastest_other = min(others, key=lambda r: r[1]) if others else None
    print()
    print("| contender | wall s | files/s | x real time | load average before |")
    print("| --- | ---: | ---: | ---: | ---: |")
    for name, wall, load in rows:
        print(f"| {name} | {wall:.2f} | {files / wall:.1f} | {seconds / wall:.0f} | {load:.2f} |")
    print()
    if pools and fastest_other:
        print(f"pcmflux-convert --jobs {w} against the fastest other ({fastest_other[0]}): "
              + " and ".join(f"{fastest_other[1] / p:.2f}x" for p in pools) + " (first and last run; goal 3x)")
    for name, wall, _ in rows:
        if pools and "--ray" in name:
            print(f"{name} against the pool (its runs' mean): {sum(pools) / len(pools) / wall:.2f} (goal 0.8)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
