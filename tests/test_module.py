"""The module object, prewarm and table_count."""
import importlib
import importlib.metadata
import sys
import sysconfig
import textwrap

import pytest

import pcmflux

PREWARM_DOC = (
    "Build coefficient tables ahead of time.\n\n"
    "Call this from the forkserver parent during preload: the tables are then\n"
    "inherited copy-on-write by every agent and, being immutable, are never\n"
    "dirtied \u2014 so they cost zero per-agent private memory."
)


def installed_abi_tags():
    """The ABI tags of the installed wheel: "abi3", "abi3.abi3t" or the
    interpreter's own, split at the dots."""
    wheel = importlib.metadata.distribution("pcmflux-audio").read_text("WHEEL") or ""
    tags = [line.split(":", 1)[1].strip() for line in wheel.splitlines() if line.startswith("Tag:")]
    return {abi for tag in tags for abi in tag.split("-")[1].split(".")}


def test_module_attributes():
    assert pcmflux.__all__ == ["Converter", "prewarm", "table_count", "__version__"]
    assert pcmflux.__version__ == "0.1.0-alpha.2"
    assert pcmflux.__doc__ == ""
    # One abi3 file for every GIL build; free-threaded interpreters before
    # 3.15 have no stable ABI, so there the module is built for the one
    # version; the wheel built for abi3 and abi3t (3.15 on) serves both kinds
    # with one .abi3t.so file. The installed wheel's tag says which was built.
    free_threaded = sysconfig.get_config_var("Py_GIL_DISABLED")
    if "abi3t" in installed_abi_tags():
        expected = ".abi3t.so"
    else:
        expected = sysconfig.get_config_var("EXT_SUFFIX") if free_threaded else ".abi3.so"
    assert pcmflux.__file__.endswith(expected)
    assert not hasattr(pcmflux, "PanicException")


@pytest.mark.parametrize(
    "func, name, signature, doc",
    [
        (pcmflux.prewarm, "prewarm", "(pairs)", PREWARM_DOC),
        (pcmflux.table_count, "table_count", "()", None),  # empty body: no doc
    ],
)
def test_function_objects(func, name, signature, doc):
    assert func.__name__ == name
    assert func.__text_signature__ == signature
    assert func.__doc__ == doc
    assert func.__self__ is pcmflux
    assert func.__module__ == "pcmflux"


def test_reimport_returns_the_same_module():
    first = sys.modules.pop("pcmflux")
    try:
        again = importlib.import_module("pcmflux")
        assert again is first
        assert again.__all__ == ["Converter", "prewarm", "table_count", "__version__"]
    finally:
        sys.modules["pcmflux"] = first


def test_subinterpreter_is_refused(run_fresh, tmp_path):
    result_file = tmp_path / "result.txt"
    inner = textwrap.dedent(
        f"""
        try:
            import pcmflux
            result = "imported"
        except ImportError as e:
            result = "ImportError: " + str(e)
        with open({str(result_file)!r}, "w") as f:
            f.write(result)
        """
    )
    run_fresh(
        f"""
        import pcmflux
        try:
            import _interpreters as interpreters
            iid = interpreters.create("legacy")
        except ImportError:
            import _xxsubinterpreters as interpreters
            try:
                iid = interpreters.create(isolated=False)
            except TypeError:
                iid = interpreters.create()
        interpreters.run_string(iid, {inner!r})
        interpreters.destroy(iid)
        """
    )
    result = result_file.read_text()
    assert result.startswith("ImportError: ")
    assert "subinterpreter" in result


def test_table_counts_in_a_fresh_process(run_fresh):
    out = run_fresh(
        """
        import pcmflux
        counts = [pcmflux.table_count(), pcmflux.prewarm([])]
        # 48k->16k and 96k->32k reduce to the same ratio and share a table.
        counts.append(pcmflux.prewarm([(48000, 16000), (96000, 32000)]))
        counts.append(pcmflux.prewarm([(16000, 48000)]))
        # Equal rates and zero rates never need a table.
        counts.append(pcmflux.prewarm([(16000, 16000), (0, 48000), (44100, 0)]))
        # A failing list builds nothing, not even its valid first pair.
        try:
            pcmflux.prewarm([(44100, 16000), None])
        except TypeError:
            pass
        counts.append(pcmflux.table_count())
        # Converters share the registry's tables and never remove them.
        convs = [pcmflux.Converter(44100, 1, 16000, 1) for _ in range(2)]
        convs.append(pcmflux.Converter(88200, 2, 32000, 1))
        convs.append(pcmflux.Converter(16000, 2, 16000, 1))
        counts.append(pcmflux.table_count())
        del convs
        counts.append(pcmflux.table_count())
        counts.append(pcmflux.prewarm(pairs=[(True, 2)]))
        print(counts)
        """
    )
    assert out.strip() == "[0, 0, 1, 2, 2, 2, 3, 3, 4]"


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


class RaisesOnIndex:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


class BadIteration:
    """A sequence whose iteration fails part-way."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i == 0:
            return (48000, 16000)
        raise KeyError("broken sequence")


class LyingLength(list):
    def __len__(self):
        raise ValueError("no length")


class TupleSub(tuple):
    pass


def chained_type_error():
    try:
        raise KeyError("root")
    except KeyError as root:
        err = TypeError("bad index")
        err.__cause__ = root
        return err


PREWARM_ERRORS = [
    ((), {}, TypeError, "prewarm() missing 1 required positional argument: 'pairs'"),
    (([], []), {}, TypeError, "prewarm() takes 1 positional arguments but 2 were given"),
    ((), {"pair": []}, TypeError, "prewarm() got an unexpected keyword argument 'pair'"),
    ((), {"pairs\ud800": []}, TypeError, "prewarm() got an unexpected keyword argument 'pairs\ud800'"),
    (([],), {"pairs": []}, TypeError, "prewarm() got multiple values for argument 'pairs'"),
    (("3",), {}, TypeError, "argument 'pairs': Can't extract `str` to `Vec`"),
    (({(3, 1)},), {}, TypeError, "argument 'pairs': 'set' object cannot be converted to 'Sequence'"),
    (({3: 1},), {}, TypeError, "argument 'pairs': 'dict' object cannot be converted to 'Sequence'"),
    ((iter([(3, 1)]),), {}, TypeError, "argument 'pairs': 'list_iterator' object cannot be converted to 'Sequence'"),
    (([[3, 1]],), {}, TypeError, "argument 'pairs': 'list' object cannot be converted to 'PyTuple'"),
    (([(3, 1), None],), {}, TypeError, "argument 'pairs': 'NoneType' object cannot be converted to 'PyTuple'"),
    (([(3, 1, 1)],), {}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
    (([()],), {}, ValueError, "expected tuple of length 2, but got tuple of length 0"),
    (([(3, -1)],), {}, OverflowError, "out of range integral type conversion attempted"),
    (([(3, 2**32)],), {}, OverflowError, "out of range integral type conversion attempted"),
    (([(-(2**63), 1)],), {}, OverflowError, "out of range integral type conversion attempted"),
    (([(3, 1)], ), {"pairs": [], "x": 1}, TypeError, "prewarm() got multiple values for argument 'pairs'"),
    ((BadIteration(),), {}, KeyError, "'broken sequence'"),
    (([(RaisesOnIndex(ValueError("idx")), 1)],), {}, ValueError, "idx"),
    (([(RaisesOnIndex(TypeError("idx")), 1)],), {}, TypeError, "argument 'pairs': idx"),
]


@pytest.mark.parametrize("args, kwargs, exc, message", PREWARM_ERRORS)
def test_prewarm_errors(args, kwargs, exc, message):
    before = pcmflux.table_count()
    with pytest.raises(exc) as info:
        pcmflux.prewarm(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message
    assert pcmflux.table_count() == before


@pytest.mark.parametrize(
    "pairs, exc, prefix",
    [
        ([(3.0, 1)], TypeError, "argument 'pairs': "),
        ([(3, "1")], TypeError, "argument 'pairs': "),
        ([(2**64, 1)], OverflowError, ""),
    ],
)
def test_prewarm_interpreter_conversion_errors(pairs, exc, prefix):
    # The interpreter's own wording; only whether the prefix is there is ours.
    with pytest.raises(exc) as info:
        pcmflux.prewarm(pairs)
    assert type(info.value) is exc
    text = str(info.value)
    assert text.startswith(prefix)
    assert text.count("argument 'pairs'") == (1 if prefix else 0)


def test_rewording_keeps_the_cause_but_not_the_replaced_error():
    err = chained_type_error()
    with pytest.raises(TypeError) as info:
        pcmflux.prewarm([(RaisesOnIndex(err), 1)])
    assert str(info.value) == "argument 'pairs': bad index"
    assert info.value is not err
    assert isinstance(info.value.__cause__, KeyError)


def test_rewording_an_unprintable_error(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_type))
    with pytest.raises(TypeError) as info:
        pcmflux.prewarm([(RaisesOnIndex(TypeError(Unprintable())), 1)])
    assert str(info.value) == "argument 'pairs': <unprintable TypeError object>"
    assert seen == [RuntimeError]


def test_prewarm_accepts_sequences_of_every_kind():
    count = pcmflux.table_count()
    assert pcmflux.prewarm(pairs=[(3, 1)]) >= count
    assert pcmflux.prewarm(((48000, 16000),)) == pcmflux.table_count()
    assert pcmflux.prewarm([TupleSub((48000, 16000))]) == pcmflux.table_count()
    assert pcmflux.prewarm(LyingLength([(48000, 16000)])) == pcmflux.table_count()


def test_table_count_takes_no_arguments():
    with pytest.raises(TypeError):
        pcmflux.table_count(1)


def test_unallocatable_table_is_a_prompt_memory_error(run_fresh):
    out = run_fresh(
        """
        import pcmflux
        # Two primes near 2**32: about 137 billion prototype taps.
        for attempt in range(2):
            try:
                pcmflux.prewarm([(4294967291, 4294967279)])
            except MemoryError as e:
                print("MemoryError", bool(str(e)))
        print(pcmflux.table_count(), pcmflux.prewarm([(44100, 16000)]))
        try:
            pcmflux.Converter(4294967291, 1, 4294967279, 1)
        except MemoryError:
            print("MemoryError")
        c = pcmflux.Converter(44100, 1, 16000, 1)
        print(len(c.process(bytes(882))), pcmflux.table_count())
        """,
        timeout=60,
    )
    assert out.split("\n")[:5] == ["MemoryError True", "MemoryError True", "0 1", "MemoryError", "320 1"]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc and forks")
def test_forked_children_use_the_parents_tables(run_fresh):
    out = run_fresh(
        """
        import os, pcmflux

        def private_dirty_kb():
            with open("/proc/self/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Private_Dirty:"):
                        return int(line.split()[1])

        # 100000 phases of 33 taps: a 12.8 MB table, built once in the parent.
        assert pcmflux.prewarm([(99999, 100000)]) == 1
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            before = private_dirty_kb()
            convs = [pcmflux.Converter(99999, 2, 100000, 1, "f32") for _ in range(50)]
            for conv in convs:
                conv.process(bytes(4 * 2000))
            grown = private_dirty_kb() - before
            os.write(write, f"{pcmflux.table_count()} {grown}".encode())
            os._exit(0)
        os.close(write)
        os.waitpid(pid, 0)
        print(os.read(read, 100).decode())
        """
    )
    count, grown_kb = map(int, out.split())
    assert count == 1  # nothing was designed again in the child
    # Using the table never copies it: far below its 12.8 MB.
    assert grown_kb < 3000, grown_kb
