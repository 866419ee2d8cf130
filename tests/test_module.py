"""The module: its public names, the functions' and the type's signatures and docs, the
closed Converter type, the version, the one exported symbol; importing it again, and
refusing sub-interpreters."""

import gc
import re
import shutil
import subprocess
import sys
import tomllib
import weakref
from pathlib import Path

import pytest

import sonoweave
from sonoweave import Converter
from support import EXTENSION_SUFFIX

PREWARM_DOC = (
    "Build coefficient tables ahead of time.\n\n"
    "Call this from the forkserver parent during preload: the tables are then\n"
    "inherited copy-on-write by every agent and, being immutable, are never\n"
    "dirtied \u2014 so they cost zero per-agent private memory."
)


def released_version():
    """pyproject.toml's version as the module spells it: 0.1.0a2 is 0.1.0-alpha.2."""
    pyproject = Path(__file__).resolve().parent.parent / "pyproject.toml"
    version = tomllib.loads(pyproject.read_text())["project"]["version"]
    release, kind, number = re.fullmatch(r"(\d+\.\d+\.\d+)(?:(a|b|rc)(\d+))?", version).groups()
    return release if kind is None else f"{release}-{dict(a='alpha', b='beta', rc='rc')[kind]}.{number}"


class TestSurface:
    def test_public_names(self):
        assert type(sonoweave.__all__) is list
        assert sonoweave.__all__ == ["Converter", "prewarm", "table_count", "__version__"]
        for name in sonoweave.__all__:
            assert hasattr(sonoweave, name)
        assert isinstance(sonoweave.Converter, type)

    def test_version_and_doc(self):
        assert type(sonoweave.__version__) is str
        assert sonoweave.__version__ == released_version()
        assert sonoweave.__doc__ == ""

    def test_public_attributes_only(self):
        public = {n for n in vars(sonoweave) if not n.startswith("_")}
        assert public == {"Converter", "prewarm", "table_count"}

    @pytest.mark.parametrize(
        "name, signature, doc",
        [("prewarm", "(pairs)", PREWARM_DOC), ("table_count", "()", None)],
    )
    def test_function_signature_and_doc(self, name, signature, doc):
        f = getattr(sonoweave, name)
        assert f.__name__ == name
        assert f.__text_signature__ == signature
        assert f.__doc__ == doc

    @pytest.mark.parametrize("name", ["prewarm", "table_count"])
    def test_functions_bound_to_module(self, name):
        f = getattr(sonoweave, name)
        assert f.__self__ is sonoweave
        assert f.__module__ == "sonoweave"
        assert type(f).__name__ == "builtin_function_or_method"

    def test_extension_is_stable_abi(self):
        assert sonoweave.__file__.endswith(EXTENSION_SUFFIX)

    # The dynamic symbols the module defines, and the one expected (Mach-O names take an underscore).
    EXPORTS = {
        "linux": (["nm", "-D", "--defined-only"], "PyInit_sonoweave"),
        "darwin": (["nm", "-g", "-U"], "_PyInit_sonoweave"),
    }

    @pytest.mark.skipif(sys.platform not in EXPORTS, reason="no ELF or Mach-O module here")
    @pytest.mark.skipif(shutil.which("nm") is None, reason="nm not installed")
    def test_exports_only_the_init_function(self):
        command, expected = self.EXPORTS[sys.platform]
        out = subprocess.run([*command, sonoweave.__file__], capture_output=True, text=True, check=True).stdout
        symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
        assert symbols == [expected]


# ---- the Converter type ---------------------------------------------------------------

CLASS_DOC = (
    "Downmix + resample + dtype conversion for one audio stream.\n\n"
    "One instance per (consumer, source format, target format). Instances are\n"
    "cheap: the coefficient table is shared process-wide, so an instance holds\n"
    "only its own delay line."
)
PROCESS_DOC = (
    "Convert one buffer of interleaved little-endian int16 PCM.\n\n"
    "Accepts anything supporting the buffer protocol \u2014 `bytes`, `bytearray`,\n"
    "`memoryview`, `array.array`, a uint8 numpy view \u2014 so callers never have\n"
    "to copy into `bytes` first. The GIL is released around the filter loop\n"
    "of any call long enough to gain from it, so callers already offloading\n"
    "to a thread keep their parallelism."
)


def test_type_names_and_docs():
    assert (Converter.__name__, Converter.__qualname__, Converter.__module__) == ("Converter", "Converter", "builtins")
    assert repr(Converter) == "<class 'builtins.Converter'>"
    assert Converter.__text_signature__ == '(in_rate, in_channels, out_rate, out_channels, out_dtype="i16")'
    assert Converter.__doc__ == CLASS_DOC
    assert Converter.process.__text_signature__ == "($self, data)"
    assert Converter.process.__doc__ == PROCESS_DOC
    assert Converter.reset.__text_signature__ == "($self)"
    assert Converter.reset.__doc__ is None
    assert Converter.latency_samples.__doc__ == ""
    assert Converter.__base__ is object


def test_type_is_closed():
    with pytest.raises(TypeError):
        type("Sub", (Converter,), {})
    conv = Converter(48000, 1, 16000, 1)
    with pytest.raises(AttributeError):
        conv.extra = 1
    assert not hasattr(conv, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(conv)
    with pytest.raises(AttributeError):
        conv.latency_samples = 1
    with pytest.raises(AttributeError):
        del conv.latency_samples


def test_instances_leave_no_reference_to_the_type():
    gc.collect()
    before = sys.getrefcount(Converter)
    for i in range(2000):
        conv = Converter(44100, 2, 48000, 1 + i % 3, "f32" if i % 2 else "i16")
        conv.process(b"\x01\x02\x03\x04\x05")
        conv.reset()
        conv.latency_samples
        with pytest.raises(ValueError):
            Converter(0, 1, 1, 1)
    del conv
    gc.collect()
    assert sys.getrefcount(Converter) == before


# ---- importing ---------------------------------------------------------------------------


class TestImport:
    def test_reimport_gives_the_same_module(self, fresh):
        result = fresh(
            """
            import importlib, sys
            import sonoweave as first
            converter = first.Converter
            first.added_later = 7
            del sys.modules["sonoweave"]
            import sonoweave as second
            reloaded = importlib.reload(second)
            print((second is first, second.Converter is converter,
                   getattr(second, "added_later", None), second.__all__,
                   reloaded is first, reloaded.__all__,
                   second.prewarm.__self__ is first))
            """
        )
        assert result == (
            True, True, 7, ["Converter", "prewarm", "table_count", "__version__"],
            True, ["Converter", "prewarm", "table_count", "__version__"], True,
        )

    # Runs IMPORT_PROBE in a new sub-interpreter (shared GIL, no isolation check of the
    # interpreter's own, so the module's refusal is what answers) and evaluates what it
    # wrote to the pipe. Prints None when this Python offers no sub-interpreters.
    SUB_INTERPRETER = """
        import os
        try:
            import _interpreters as interpreters          # 3.13+
        except ImportError:
            try:
                import _xxsubinterpreters as interpreters  # 3.11, 3.12
            except ImportError:
                print(None)
                raise SystemExit

        def in_sub_interpreter():
            r, w = os.pipe()
            code = "\\n".join([
                "import os",
                "try:",
                "    import sonoweave",
                "    result = ('imported', sonoweave.prewarm([(16000, 48000)]))",
                "except BaseException as e:",
                "    result = (type(e).__name__, str(e))",
                f"os.write({w}, repr(result).encode())",
            ])
            if hasattr(interpreters, "exec"):
                iid = interpreters.create("legacy")
                interpreters.exec(iid, code)
            else:
                try:
                    iid = interpreters.create(isolated=False)
                except TypeError:
                    iid = interpreters.create()
                interpreters.run_string(iid, code)
            interpreters.destroy(iid)
            os.close(w)
            return eval(os.read(r, 65536).decode())
        """

    @staticmethod
    def assert_refusal(kind, message):
        assert kind == "ImportError", message
        assert "sonoweave" in message and "not support sub-interpreters" in message
        assert "http" not in message and "www." not in message

    def test_sub_interpreter_refused(self, fresh):
        result = fresh(self.SUB_INTERPRETER + """
        import sonoweave
        inner = in_sub_interpreter()
        out = sonoweave.Converter(16000, 1, 48000, 1).process(b"\\x01\\x00" * 100)
        print((inner, len(out), sonoweave.table_count()))
        """)
        if result is None:
            pytest.skip("no sub-interpreter support in this Python")
        inner, out_len, count = result
        self.assert_refusal(*inner)
        assert (out_len, count) == (600, 1)

    @pytest.mark.skipif(
        sys.version_info >= (3, 13),
        reason="3.13 runs a single-phase initialisation asked for by a sub-interpreter "
        "in the main interpreter",
    )
    def test_sub_interpreter_first_leaves_the_main_one_free(self, fresh):
        result = fresh(self.SUB_INTERPRETER + """
        inner = in_sub_interpreter()
        try:
            import sonoweave
            outer = ("imported", "")
        except ImportError as e:
            outer = ("ImportError", str(e))
        print((inner, outer))
        """)
        if result is None:
            pytest.skip("no sub-interpreter support in this Python")
        inner, outer = result
        self.assert_refusal(*inner)
        assert outer == ("imported", "")
