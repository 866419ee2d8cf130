import pytest

from support import run_fresh


@pytest.fixture
def fresh():
    return run_fresh
