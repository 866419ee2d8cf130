"""Imported at start-up by every interpreter of the sanitized test run (it is first
on PYTHONPATH there), including the subprocesses that tests start.

Third-party extension modules (numpy, orjson, mypy's compiled modules) keep
references from their own initialisation that they never release, and
LeakSanitizer would report them at exit. Allocations made while such a module is
created and executed are exempt from leak checking; everything else, sonoweave's
own initialisation included, is checked. The interpreter's own exit-time leaks are
suppressed by tests/lsan.supp.
"""

import ctypes
import sys
from importlib import machinery

_runtime = ctypes.CDLL(None)

if hasattr(_runtime, "__lsan_disable"):
    _disable, _enable = _runtime.__lsan_disable, _runtime.__lsan_enable

    class _ExemptLoader(machinery.ExtensionFileLoader):
        def _exempt(self, step, arg):
            if self.name.partition(".")[0] == "sonoweave":
                return step(arg)
            _disable()
            try:
                return step(arg)
            finally:
                _enable()

        def create_module(self, module_spec):
            return self._exempt(super().create_module, module_spec)

        def exec_module(self, module):
            return self._exempt(super().exec_module, module)

    sys.path_hooks.insert(0, machinery.FileFinder.path_hook(
        (_ExemptLoader, machinery.EXTENSION_SUFFIXES),
        (machinery.SourceFileLoader, machinery.SOURCE_SUFFIXES),
        (machinery.SourcelessFileLoader, machinery.BYTECODE_SUFFIXES),
    ))
    sys.path_importer_cache.clear()
