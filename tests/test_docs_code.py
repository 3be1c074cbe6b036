"""The Python code blocks of the documentation pages, run as written.

Each page's blocks run in order in one namespace, so a page reads as one
program. An HTML comment just above a block may say otherwise
(docs/testing.md documents these marks):

    <!-- docs-test: run -->                  run it (the default)
    <!-- docs-test: compile (reason) -->     compile it only: a fragment whose
                                            names come from the reader's program
    <!-- docs-test: needs pipecat, numpy --> run it where those modules import,
                                            else skip the page with the reason
    <!-- docs-test: skip (reason) -->        skip it, saying why

The sdist carries the tests but not docs/; there these tests skip.
"""
import contextlib
import importlib.util
import io
import re
import textwrap
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parent.parent / "docs"

# A fenced block (indented too, as inside an admonition, closed at the same
# indent), with any HTML comments standing right above it.
BLOCK = re.compile(r"^((?:[ \t]*<!--(?:(?!-->).)*-->[ \t]*\n)*)([ \t]*)```([\w+-]*)[^\n]*\n(.*?)^\2```[ \t]*$",
                   re.S | re.M)
MARK = re.compile(r"<!--\s*docs-test:\s*(\w+)\s*(.*?)\s*-->", re.S)


def blocks(text):
    """(line, mode, argument, source) of every Python block of a page."""
    found = []
    for m in BLOCK.finditer(text):
        if m.group(3) not in ("python", "py"):
            continue
        mode, arg = "run", ""
        for mark in MARK.finditer(m.group(1)):
            mode, arg = mark.group(1), mark.group(2).strip()
        line = text.count("\n", 0, m.start(4)) + 1
        found.append((line, mode, arg, textwrap.dedent(m.group(4))))
    return found


def pages():
    if not DOCS.is_dir():
        return []
    return sorted(p.name for p in DOCS.glob("*.md") if blocks(p.read_text(encoding="utf-8")))


def missing_modules(arg):
    names = [n.strip() for n in arg.split(",") if n.strip()]
    return [n for n in names if importlib.util.find_spec(n) is None]


@pytest.mark.skipif(not DOCS.is_dir(), reason="docs/ is not part of this tree (the sdist carries no docs)")
@pytest.mark.parametrize("page", pages() or ["(no page with Python blocks)"])
def test_page_code_runs(page, monkeypatch, tmp_path):
    path = DOCS / page
    assert path.is_file(), "no page under docs/ has a Python code block"
    monkeypatch.chdir(tmp_path)  # a block that writes files writes them here
    namespace = {"__name__": "__docs__"}
    ran = 0
    for line, mode, arg, source in blocks(path.read_text(encoding="utf-8")):
        where = f"{page}, block at line {line}"
        # Line numbers in tracebacks are the page's own.
        code = compile("\n" * (line - 1) + source, str(path), "exec")
        if mode == "compile":
            assert arg, f"{where}: a compile-only block says why it cannot run"
            continue
        if mode == "skip":
            assert arg, f"{where}: a skipped block says why"
            pytest.skip(f"{where}: {arg}")
        if mode == "needs":
            missing = missing_modules(arg)
            assert arg, f"{where}: 'needs' names the modules"
            if missing:
                pytest.skip(f"{where} needs {', '.join(missing)}, not installed here")
        elif mode != "run":
            pytest.fail(f"{where}: unknown docs-test mark {mode!r}")
        with contextlib.redirect_stdout(io.StringIO()):
            exec(code, namespace)
        ran += 1
    # A page whose blocks are all compile-only still had them compiled; a
    # page of Python blocks that runs none of them must say so in each.
    assert ran or all(mode == "compile" for _, mode, _, _ in blocks(path.read_text(encoding="utf-8")))


@pytest.mark.parametrize("text, expected", [
    ("```python\nx = 1\n```\n", [(2, "run", "", "x = 1\n")]),
    ("<!-- docs-test: compile (a fragment) -->\n```python\ny\n```\n", [(3, "compile", "(a fragment)", "y\n")]),
    ("<!-- other -->\n<!-- docs-test: needs numpy, soxr -->\n```python\nz\n```\n",
     [(4, "needs", "numpy, soxr", "z\n")]),
    ("<!-- docs-test: skip (network) -->\n\nprose\n\n```python\nw\n```\n", [(6, "run", "", "w\n")]),
    ("```sh\nmake test\n```\n```python\nv\n```\n", [(5, "run", "", "v\n")]),
    ("!!! note\n    ```sh\n    make\n    ```\n\n```python\nu\n```\n", [(7, "run", "", "u\n")]),
    ("!!! note\n    ```python\n    if t:\n        s\n    ```\n", [(3, "run", "", "if t:\n    s\n")]),
])
def test_marks_are_read_from_the_comments_right_above(text, expected):
    # A mark governs only the block it stands on; one separated from its
    # block by prose is not a mark for it, and shell blocks are not run.
    assert blocks(text) == expected
