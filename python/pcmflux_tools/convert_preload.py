"""Preload of the fork-server that `pcmflux-convert --jobs N` starts.

multiprocessing imports this module once in the fork-server; every pool
worker is forked from there and inherits the coefficient tables built here,
shared page for page (they are never written after they are built). The
fork-server inherits the environment of the command, which names the output
rate and the input rates to build tables for in PCMFLUX_CONVERT_PREWARM
("44100,48000:16000"). Ratios not built here are built by each worker that
meets them, in its own memory.
"""
from __future__ import annotations

import os

import pcmflux

ENV = "PCMFLUX_CONVERT_PREWARM"

# Input rates a corpus most often holds.
COMMON_RATES = (8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000)


def pairs_from(value: str) -> list[tuple[int, int]]:
    """(in_rate, out_rate) pairs from "in,in,...:out"; malformed text gives none."""
    ins, _, out = value.partition(":")
    try:
        out_rate = int(out)
        rates = [int(r) for r in ins.split(",") if r.strip()]
    except ValueError:
        return []
    return [(r, out_rate) for r in rates if r != out_rate and r > 0 and out_rate > 0]


def env_value(out_rate: int, in_rates=COMMON_RATES) -> str:
    return ",".join(str(r) for r in in_rates) + f":{out_rate}"


PAIRS = pairs_from(os.environ.get(ENV, ""))
TABLES = pcmflux.prewarm(PAIRS) if PAIRS else 0
