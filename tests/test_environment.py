"""What the module reads from the environment as it is imported: the kernel target
(SONOWEAVE_KERNEL), the table memory budget (SONOWEAVE_TABLE_BUDGET_MB) and the work
above which a call releases the lock (SONOWEAVE_RELEASE_WORK). A value it cannot use is
an ImportError; every kernel target gives the same bytes. What the budget refuses:
test_tables.py."""

import platform
import subprocess
import sys
import textwrap

import pytest

from support import child_environment


def run_with(env, code, timeout=300):
    """Runs `code` in a new interpreter with `env` added to the environment; returns
    (exit status, last line of stdout, stderr)."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=child_environment(env))
    lines = proc.stdout.strip().splitlines()
    return proc.returncode, lines[-1] if lines else "", proc.stderr


IMPORT_ERROR = """
    try:
        import sonoweave
        print(("imported", ""))
    except ImportError as e:
        print(("ImportError", str(e)))
"""


def import_with(env):
    status, last, err = run_with(env, IMPORT_ERROR)
    assert status == 0, err
    return eval(last)


def target_names():
    kind, message = import_with({"SONOWEAVE_KERNEL": "no-such-target"})
    assert kind == "ImportError"
    return message.rsplit("the targets are ", 1)[1].split(", ")


class TestKernelChoice:
    @pytest.mark.skipif(platform.machine().lower() not in ("x86_64", "amd64"),
                        reason="counts x86-64's kernel targets: other processors have fewer")
    def test_unknown_name_names_the_choices(self):
        kind, message = import_with({"SONOWEAVE_KERNEL": "avx9000"})
        assert kind == "ImportError"
        assert message.startswith("SONOWEAVE_KERNEL names no kernel target of sonoweave: avx9000")
        names = target_names()
        assert names[-1] == "scalar" and len(names) >= 3

    def test_unset_or_empty_picks_the_best(self):
        assert import_with({"SONOWEAVE_KERNEL": ""}) == ("imported", "")

    # Ratios that take every path of the filter: integer up and down, general ratios
    # with near and far lanes (down / up above 11 with up > 1), rows of exactly `up`.
    CONVERT = """
        import hashlib, random
        import sonoweave
        rng = random.Random(7)
        pcm = bytes(rng.getrandbits(8) for _ in range(6 * 9001))
        digest = hashlib.sha256()
        for rates in [(48000, 16000), (16000, 48000), (8000, 44100), (44100, 48000),
                      (48000, 44100), (88200, 8000), (176400, 8000), (44100, 4000),
                      (192000, 11025), (44100, 3000), (73, 2), (48000, 44101), (24000, 48000)]:
            for channels, dtype in [(1, "i16"), (3, "f32"), (2, "i16")]:
                conv = sonoweave.Converter(rates[0], channels, rates[1], 2, dtype)
                at = 0
                while at < len(pcm):
                    step = rng.randrange(1, 3000)
                    digest.update(conv.process(pcm[at:at + step]))
                    at += step
        print(repr(digest.hexdigest()))
    """

    def test_every_supported_target_gives_the_same_bytes(self):
        results = {}
        for name in target_names():
            status, last, err = run_with({"SONOWEAVE_KERNEL": name}, self.CONVERT)
            if status != 0:
                assert "names a kernel target this CPU does not support: " + name in err, err
                continue
            results[name] = eval(last)
        assert "scalar" in results and len(results) >= 2
        assert len(set(results.values())) == 1, results


BUDGET_MESSAGE = "SONOWEAVE_TABLE_BUDGET_MB must be a whole number of MiB, at most 2**40"
RELEASE_MESSAGE = "SONOWEAVE_RELEASE_WORK must be a whole number of multiply-adds, at most 2**50"


@pytest.mark.parametrize(
    "variable, value, message",
    [
        *[("SONOWEAVE_TABLE_BUDGET_MB", v, BUDGET_MESSAGE) for v in ["lots", "-1", "1.5", "99999999999999"]],
        # 2**50 + 1, and 17 digits that would wrap a 64-bit count.
        *[("SONOWEAVE_RELEASE_WORK", v, RELEASE_MESSAGE)
          for v in ["lots", "-1", "1e6", " 1", "1125899906842625", "99999999999999999"]],
    ],
)
def test_bad_setting_is_an_import_error(variable, value, message):
    assert import_with({variable: value}) == ("ImportError", message)


@pytest.mark.parametrize("work", ["0", "1125899906842624"])
def test_release_threshold_changes_no_byte(work):
    # Released on every call, or on none: the same bytes as the default.
    script = """
        import hashlib, sonoweave
        conv = sonoweave.Converter(48000, 2, 16000, 1)
        data = bytes(range(256)) * 3000
        print(hashlib.sha256(b"".join(conv.process(data[i:i + 9601]) for i in range(0, len(data), 9601))).hexdigest())
    """
    (status, digest, err), (_, default, _) = run_with({"SONOWEAVE_RELEASE_WORK": work}, script), run_with({}, script)
    assert status == 0 and len(digest) == 64, err
    assert digest == default
