"""What hostile rates and buffers may cost: the kernel target chosen from outside and
the same bytes on each, the process-wide table budget, the fixed scratch of a call, and
the bounded echo of a bad argument."""
import os
import platform
import subprocess
import sys
import textwrap

import pytest

import sonoweave
from sonoweave import Converter
from support import DTYPE, linux_only, unless_sanitized


def run_with(env, code, timeout=300):
    """Runs `code` in a new interpreter with `env` added to the environment; returns
    (exit status, last line of stdout, stderr)."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env={**os.environ, **env})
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


BUDGET = 64  # MiB, for the attack below

# The resident memory of the snippet's process, for the snippets below.
RSS = """
    def rss():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
"""

ATTACK = """
    import random
    import sonoweave
    from sonoweave import Converter


    sonoweave.prewarm([(44100, 48000)])
    kept = Converter(44100, 2, 48000, 2)
    before = rss()
    rng = random.Random(1)
    built = refused = 0
    messages = set()
    seen = set()
    while len(seen) < 400:
        a = rng.randrange(60000, 131072)
        b = a + rng.choice([-3, -1, 1, 3, 7])
        if (a, b) in seen:
            continue
        seen.add((a, b))
        count = sonoweave.table_count()
        try:
            Converter(a, 1, b, 1).process(bytes(4000))
            built += 1
        except MemoryError as e:
            refused += 1
            messages.add(str(e).split(" needs ")[1].split(" MiB, and ")[0].isdigit())
            assert "table memory budget of 64 MiB" in str(e), str(e)
            assert sonoweave.table_count() == count
    grown = rss() - before
    out = kept.process(bytes(4 * 4410))
    print((built, refused, grown, len(out), sonoweave.table_count(), messages))
"""


@linux_only
@unless_sanitized("AddressSanitizer's own memory hides what the tables take")
def test_hostile_ratios_stay_within_the_table_budget():
    status, last, err = run_with({"SONOWEAVE_TABLE_BUDGET_MB": str(BUDGET)}, RSS + ATTACK)
    assert status == 0, err
    built, refused, grown, out_len, count, messages = eval(last)
    assert built >= 1 and refused >= 390 and built + refused == 400
    assert grown < (BUDGET + 16) * 2**20, grown / 2**20
    assert out_len == 4800 * 4 and count == built + 1
    assert messages == {True}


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


def test_zero_budget_refuses_every_new_table_but_equal_rates_convert():
    status, last, err = run_with({"SONOWEAVE_TABLE_BUDGET_MB": "0"}, """
        import sonoweave
        try:
            sonoweave.Converter(16000, 1, 48000, 1)
            print(None)
        except MemoryError as e:
            print((str(e), len(sonoweave.Converter(16000, 1, 16000, 1).process(bytes(10))),
                   sonoweave.table_count()))
    """)
    assert status == 0, err
    message, out_len, count = eval(last)
    assert message.startswith("the table for the ratio 1:3 needs 1 MiB, and 0 MiB of the table memory budget of 0 MiB")
    assert (out_len, count) == (10, 0)


# A 48 MB result: the converter keeps nothing of it once the call returns.
HUGE_CALL = """
    import sonoweave


    conv = sonoweave.Converter(8000, 1, 48000, 1, "f32")
    conv.process(bytes(4000))
    before = rss()
    out = conv.process(bytes(4_000_000))
    size = len(out)
    del out
    print((size, rss() - before))
"""


@linux_only
@unless_sanitized("AddressSanitizer keeps freed memory in quarantine")
def test_a_huge_call_leaves_no_scratch_behind():
    status, last, err = run_with({}, RSS + HUGE_CALL)
    assert status == 0, err
    size, grown = eval(last)
    assert size == 48_000_000
    assert grown < 4 * 2**20, grown


def test_a_long_dtype_is_echoed_in_part():
    with pytest.raises(ValueError) as err:
        Converter(44100, 1, 48000, 1, "\u0301" * 1_000_000)
    message = str(err.value)
    assert message.startswith(DTYPE + '"\\u{301}')
    assert message.endswith('"... (1000000 characters)') and len(message) < 600
    # Up to 64 characters the whole text is echoed.
    with pytest.raises(ValueError) as err:
        Converter(44100, 1, 48000, 1, "x" * 64)
    assert str(err.value) == DTYPE + '"' + "x" * 64 + '"'
