"""The script that draws the committed figures still runs. Needs the `checks` extra."""

import subprocess
import sys
from pathlib import Path

from support import import_or_skip

ROOT = Path(__file__).resolve().parents[2]


def test_plots_script(tmp_path):
    import_or_skip("matplotlib")
    import_or_skip("numpy")
    r = subprocess.run([sys.executable, ROOT / "docs" / "make_plots.py", tmp_path], cwd=ROOT,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    assert {p.name for p in tmp_path.iterdir()} == {"frequency_response.png", "sweep_spectrogram.png"}
