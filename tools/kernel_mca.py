#!/usr/bin/env python3
"""Static throughput model of every filter kernel's inner loop, per core.

    tools/kernel_mca.py BUILD_DIR [--mca llvm-mca-19] [--cpus a,b,...] [--markdown]

Reads the compiled kernel objects (isa_avx512.cpp.o and isa_avx2.cpp.o of a
build made with -g, which does not change the code GCC emits), finds every
innermost loop that multiplies packed floats, names it by the kernel it was
inlined from (addr2line follows the inline chain) and runs llvm-mca on its
instructions for each CPU model. For each loop and core it prints the
modelled cycles per iteration, the cycles per vector multiply-add (one is
the limit of a core with two vector units each taking either a multiply or
an add, as all four modelled here have for these widths), and what bounds
the loop: the busiest resource, or the loop-carried add chain when the
model's cycles exceed every resource's load.

Only a model: llvm-mca knows ports and latencies, not cache misses, cache
line splits or the front end's behaviour across the loop's branch.
"""
import argparse
import collections
import os
import re
import subprocess
import sys

CPUS = ["sapphirerapids", "icelake-server", "skylake-avx512", "znver4"]
OBJECTS = {"avx512": "isa_avx512.cpp.o", "avx2": "isa_avx2.cpp.o"}

# What each modelled resource is, in the words the report uses.
PORT_ROLES = [
    (r"^(SPR|ICX|SKX)Port0?0$", "vector port 0 (multiply/add)"),
    (r"^(SPR|ICX|SKX)Port0?1$", "vector port 1 (multiply/add)"),
    (r"^(SPR|ICX|SKX)Port0?5$", "port 5 (add, shuffles, broadcasts from a register)"),
    (r"^(SPR|ICX|SKX)Port0?[23]$|^SPRPort11$", "load ports"),
    (r"^(SPR|ICX|SKX)Port0?[49]$", "store data"),
    (r"^(SPR|ICX|SKX)Port0?[78]$", "store address"),
    (r"^(SPR|ICX|SKX)Port0?6$|^SPRPort10$", "integer/branch ports"),
    (r"^Zn4FP[01]$", "FP0/FP1 (multiply)"),
    (r"^Zn4FP[23]$", "FP2/FP3 (add)"),
    (r"^Zn4FP45$", "FP45 (stores, moves to integer)"),
    (r"^Zn4(Load|LSU|AGU\d)$", "load/store unit"),
    (r"^Zn4ALU\d$", "integer ALUs"),
]


def role(name):
    for pattern, label in PORT_ROLES:
        if re.match(pattern, name):
            return label
    return name


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, check=True, **kw).stdout


Insn = collections.namedtuple("Insn", "addr text mnemonic target")


def functions(obj):
    """{name: [Insn]} from objdump, AT&T syntax as llvm-mca reads it."""
    out = run(["objdump", "-d", "-C", "--no-show-raw-insn", "-j", ".text", obj])
    funcs, current = {}, None
    for line in out.splitlines():
        m = re.match(r"^([0-9a-f]+) <(.*)>:$", line)
        if m:
            current = m.group(2)
            funcs[current] = []
            continue
        m = re.match(r"^\s+([0-9a-f]+):\s+(.*)$", line)
        if not m or current is None:
            continue
        text = re.sub(r"\s+<.*>$", "", m.group(2).split("#")[0].rstrip()).strip()
        mnemonic = text.split()[0] if text else ""
        target = None
        if mnemonic.startswith("j"):
            t = re.match(r"^j\w+\s+([0-9a-f]+)$", text)
            if t:
                target = int(t.group(1), 16)
        funcs[current].append(Insn(int(m.group(1), 16), text, mnemonic, target))
    return funcs


def innermost_loops(insns):
    """Index ranges [start, end] of loops that contain no other loop.

    A jump back over a return is no loop: it enters code shared with an
    earlier path (the rows left over after a loop that takes several rows a
    pass, say), which then leaves the function.
    """
    index = {i.addr: n for n, i in enumerate(insns)}
    loops = [(index[i.target], n) for n, i in enumerate(insns)
             if i.target is not None and i.target <= i.addr and i.target in index
             and not any(j.mnemonic.startswith("ret") for j in insns[index[i.target]:n])]
    return [(a, b) for a, b in loops if not any((c, d) != (a, b) and a <= c and d <= b for c, d in loops)]


def kernel_of(obj, addr):
    """The innermost inlined function and source line at addr."""
    lines = run(["addr2line", "-i", "-f", "-C", "-j", ".text", "-e", obj, hex(addr)]).splitlines()
    name = lines[0].replace("float __vector(16)", "V16").replace("float __vector(8)", "V8")
    name = re.sub(r"pcmflux::kernels::\(anonymous namespace\)::", "", name)
    name = re.sub(r"^(void|unsigned long) ", "", name)
    name = re.sub(r"\(.*$", "", name).replace("ul,", ",")
    where = os.path.basename(lines[1]).split(" ")[0] if len(lines) > 1 else "?"
    return name, where


def mca(mca_bin, cpu, body):
    src = ".Lloop:\n" + "\n".join(body) + "\n"
    out = run([mca_bin, f"-mcpu={cpu}", "-iterations=400", "-bottleneck-analysis", "-"], input=src)
    cycles = int(re.search(r"Total Cycles:\s+(\d+)", out).group(1)) / 400
    rthroughput = float(re.search(r"Block RThroughput:\s+([\d.]+)", out).group(1))
    names = dict(re.findall(r"^\[([\d.]+)\]\s+-\s+(\S+)", out, re.M))
    header = re.search(r"Resource pressure per iteration:\n(.*)\n(.*)\n", out)
    pressure = collections.defaultdict(float)
    if header:
        keys = header.group(1).split()
        for key, value in zip(keys, header.group(2).split()):
            if value != "-":
                res = names.get(key.strip("[]"), key)
                # Multi-unit resources (Zn4Load's three, ...) share the load.
                pressure[res] = max(pressure[res], float(value))
    busiest = max(pressure.items(), key=lambda kv: kv[1]) if pressure else ("?", 0.0)
    deps = re.search(r"Data Dependencies:\s+\[\s*([\d.]+)%", out)
    return cycles, rthroughput, busiest, float(deps.group(1)) if deps else 0.0


def loop_body(insns, a, b):
    body = []
    for i in insns[a:b + 1]:
        if i.mnemonic.startswith("nop") or i.mnemonic in ("data16", "cs", "xchg"):
            continue
        if i.target is not None:
            body.append(f"{i.mnemonic} .Lloop")
        else:
            body.append(i.text)
    return body


def body_key(body):
    """The loop without its registers' names: copies of one loop that the
    compiler emitted twice (a clone, an inlined copy) count once."""
    return tuple(re.sub(r"%\w+|0x[0-9a-f]+|\b\d+\b", "", line) for line in body)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--mca", default="llvm-mca-19")
    parser.add_argument("--cpus", default=",".join(CPUS))
    parser.add_argument("--markdown", action="store_true", help="one markdown table")
    args = parser.parse_args()
    cpus = args.cpus.split(",")
    rows, seen = [], set()
    for path, name in OBJECTS.items():
        obj = None
        for root, _, files in os.walk(args.build):
            if name in files and "pcmflux_engine" in root:
                obj = os.path.join(root, name)
        if obj is None:
            sys.exit(f"{name} not found under {args.build}")
        for func, insns in functions(obj).items():
            for a, b in innermost_loops(insns):
                mults = [i for i in insns[a:b + 1] if i.mnemonic == "vmulps" and re.search(r"%[yz]mm", i.text)]
                if not mults:
                    continue
                kernel, where = kernel_of(obj, mults[0].addr)
                body = loop_body(insns, a, b)
                vector = [line for line in body if re.search(r"\(", line) and re.search(r"%[xyz]mm", line)
                          and not line.startswith(("lea", "j", "prefetch"))]
                broadcasts = sum(1 for line in vector if "{1to" in line or "broadcast" in line)
                loads = len(vector) - broadcasts
                shuffles = sum(1 for line in body if re.match(r"(valign|vperm|vshuf|vpalignr|vinsert|vextract)", line))
                if kernel.startswith("spread<"):  # a tile inlined into the dispatcher
                    kernel = f"spread_tile (inlined, {len(mults)} blocks)"
                key = (path, len(mults), loads, broadcasts, shuffles, body_key(body))
                if key in seen:
                    continue
                seen.add(key)
                results = {cpu: mca(args.mca, cpu, body) for cpu in cpus}
                rows.append((path, kernel, where, len(mults), loads, broadcasts, shuffles, results))
    rows.sort(key=lambda r: (r[0], r[1], r[2], -r[3]))
    if args.markdown:
        print("| path | kernel (inner loop) | source | mul | vector loads | broadcasts | shuffles | "
              + " | ".join(f"{c}: cycles per mul, bound" for c in cpus) + " |")
        print("|---|---|---|---|---|---|---|" + "---|" * len(cpus))
    for path, kernel, where, mults, loads, broadcasts, shuffles, results in rows:
        cells = []
        for cpu in cpus:
            cycles, rthroughput, (res, load), deps = results[cpu]
            bound = "add chain" if cycles > 1.15 * max(load, rthroughput) else role(res)
            cells.append((f"{cycles / mults:.2f}", bound, f"{cycles:.1f}", f"{load:.1f}"))
        if args.markdown:
            print(f"| {path} | {kernel} | {where} | {mults} | {loads} | {broadcasts} | {shuffles} | "
                  + " | ".join(f"{c[0]}, {c[1]}" for c in cells) + " |")
        else:
            print(f"{path:7} {kernel:40} {where:18} mul {mults:2} loads {loads:2} broadcasts {broadcasts:2} "
                  f"shuffles {shuffles}")
            for cpu, c in zip(cpus, cells):
                print(f"    {cpu:16} {c[2]:>6} cycles/iter  {c[0]} per vector multiply-add  "
                      f"busiest {c[3]} ({c[1]})")


if __name__ == "__main__":
    main()
