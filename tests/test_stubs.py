"""The installed package: the extension is the module, and its stubs sit beside it."""

import sysconfig
from pathlib import Path

import sonoweave
from support import EXTENSION_SUFFIX


def test_import_is_the_extension_and_stubs_are_installed_beside_it():
    assert sonoweave.__spec__.origin.endswith(EXTENSION_SUFFIX)
    purelib = Path(sysconfig.get_path("purelib"))
    assert (purelib / "sonoweave-stubs" / "__init__.pyi").is_file()
    assert not (purelib / "sonoweave.pyi").exists()
