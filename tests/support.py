"""Small objects shared by several test modules."""

import sys

try:
    import pytest
except ImportError:  # the leak probe runs on an interpreter of its own, without pytest
    pytest = None

# /proc/self (status, maps, smaps_rollup), address-space caps (RLIMIT_AS) and fork in
# a threaded process: what the memory and fork tests measure with.
linux_only = pytest and pytest.mark.skipif(sys.platform != "linux", reason="needs /proc, RLIMIT_AS and fork")

# The stable-ABI extension's file name: sonoweave.abi3.so, or sonoweave.pyd on Windows.
EXTENSION_SUFFIX = ".pyd" if sys.platform == "win32" else ".abi3.so"


def sanitized():
    """Whether AddressSanitizer is loaded in this process (only ever on Linux)."""
    try:
        with open("/proc/self/maps") as maps:
            return "asan" in maps.read()
    except FileNotFoundError:
        return False


class Index:
    """An integer by way of __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class LyingSequence:
    """Claims a huge length; yields two pairs."""

    def __len__(self):
        return 10**15

    def __getitem__(self, i):
        if i < 2:
            return (44100, 48000)
        raise IndexError(i)
