"""pytest plugin of the sanitized run (-p sanitized_run): the session starts only if
the sonoweave it imports is the build named by SONOWEAVE_SANITIZED_MODULE, in a
process that has AddressSanitizer's runtime loaded."""

import os

import pytest


def pytest_sessionstart(session):
    import sonoweave

    expected = os.environ.get("SONOWEAVE_SANITIZED_MODULE", "")
    origin = sonoweave.__spec__.origin
    if not expected or not os.path.samefile(origin, expected):
        raise pytest.UsageError(f"imported {origin}, not the sanitized build {expected or '(unset)'}")
    with open("/proc/self/maps") as maps:
        if "libasan" not in maps.read():
            raise pytest.UsageError("AddressSanitizer's runtime is not loaded")


def pytest_report_header(config):
    return f"sonoweave under test: {os.environ.get('SONOWEAVE_SANITIZED_MODULE')}"
