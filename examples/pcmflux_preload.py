"""Preload module for the fork-server of examples/worker_pool.py.

multiprocessing imports the modules named in set_forkserver_preload into the
fork-server process once; every worker is forked from that process and
inherits what the import did. Tables built here are therefore shared by all
workers, page for page, and never copied: they are not written after they are
built. Tables the parent script builds for itself never reach the workers,
because the fork-server is a fresh interpreter, not a fork of the parent.
"""
import pcmflux

# The ratios the workers will convert: (in_rate, out_rate).
PAIRS = [(48000, 16000), (44100, 16000), (16000, 48000), (8000, 16000)]

TABLES = pcmflux.prewarm(PAIRS)
