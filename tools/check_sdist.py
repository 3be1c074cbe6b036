"""Check a source distribution and the module that pip built from it.

    python tools/check_sdist.py build/sdist/pcmflux_audio-*.tar.gz

Run by `make sdist-check` with the interpreter of a fresh virtual environment
into which the sdist was just installed, from a directory outside the source
tree so that `import pcmflux` can only find the installed module.
"""
import math
import struct
import sys
import tarfile
from importlib import metadata
from pathlib import PurePosixPath

# What a build reads (the build files, the sources, the stubs CMake installs,
# the licence the metadata names, the pure-Python tools package), plus the
# README and the tests.
REQUIRED = {"CMakeLists.txt", "pyproject.toml", "LICENSE", "README.md", "PKG-INFO", "src", "python", "stubs", "tests"}


def check_members(path):
    with tarfile.open(path) as tar:
        names = [PurePosixPath(m.name) for m in tar.getmembers() if m.isfile()]
    roots = {n.parts[0] for n in names}
    if len(roots) != 1:
        sys.exit(f"{path}: expected one top-level folder, found {sorted(roots)}")
    top = {n.parts[1] for n in names if len(n.parts) > 1}
    extra, missing = top - REQUIRED, REQUIRED - top
    if extra or missing:
        sys.exit(f"{path}: unexpected {sorted(extra)}, missing {sorted(missing)}")
    stray = [str(n) for n in names if n.suffix in {".so", ".pyc", ".whl", ".o"}]
    if stray:
        sys.exit(f"{path}: build products in the sdist: {stray}")
    return len(names)


def check_module():
    import pcmflux

    meta = metadata.metadata("pcmflux-audio")
    if meta["License-Expression"] != "MIT":
        sys.exit(f"installed metadata has License-Expression {meta['License-Expression']!r}")
    # 20 ms of a 1 kHz tone at half scale, 48 kHz stereo, to 16 kHz mono int16.
    frames = 960
    pcm = b"".join(
        struct.pack("<hh", s, s)
        for s in (round(16384 * math.sin(2 * math.pi * 1000 * i / 48000)) for i in range(frames))
    )
    conv = pcmflux.Converter(48000, 2, 16000, 1, "i16")
    out = conv.process(pcm) + conv.process(pcm)
    samples = struct.unpack(f"<{len(out) // 2}h", out)
    if len(samples) != 640:
        sys.exit(f"expected 640 output samples for 40 ms at 16 kHz, got {len(samples)}")
    # The second buffer is past the filter's start-up; a 1 kHz tone passes at
    # unit gain, so its RMS is that of a half-scale sine.
    tail = samples[320:]
    rms = math.sqrt(sum(s * s for s in tail) / len(tail))
    if abs(rms - 16384 / math.sqrt(2)) > 100:
        sys.exit(f"1 kHz tone came out with RMS {rms:.0f}, expected about {16384 / math.sqrt(2):.0f}")
    # The tools package ships in the same distribution, with its command.
    import pcmflux_tools

    stream = pcmflux_tools.AlignedStream(48000, 16000, 2)
    aligned = stream.process(pcm) + stream.flush()
    if len(aligned) != 2 * 2 * 320:
        sys.exit(f"pcmflux_tools: expected 320 stereo frames for 20 ms at 16 kHz, got {len(aligned) // 4}")
    scripts = {e.name for e in metadata.entry_points(group="console_scripts") if e.value.startswith("pcmflux_tools.")}
    if scripts != {"pcmflux-convert"}:
        sys.exit(f"console scripts of pcmflux_tools: {sorted(scripts)}")
    return pcmflux.__file__, rms


def main():
    (path,) = sys.argv[1:]
    count = check_members(path)
    where, rms = check_module()
    print(f"sdist ok: {count} files; built and installed from it: {where}; "
          f"converted 40 ms of 48 kHz stereo to 16 kHz mono (tone RMS {rms:.0f})")


if __name__ == "__main__":
    main()
