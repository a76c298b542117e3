"""The README's two first steps run as written: each example file in a process of its own, from the
repository's top folder, as a reader would run it."""
import os
import pathlib
import subprocess
import sys

import pytest

from tarvesk.libs import vantrel

REPO = pathlib.Path(__file__).resolve().parents[1]


def run_example(name, tmp_path):
    # The examples keep their logs and results under the temporary folder: the test's own here.
    done = subprocess.run([sys.executable, str(REPO / "examples" / name)], cwd=REPO, capture_output=True,
                          text=True, timeout=50, env={**os.environ, "TMPDIR": str(tmp_path)})
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    return done.stdout


@pytest.mark.parametrize("name", ["first_live_session.py", "first_backtest.py"])
def test_snippet_is_short_enough_to_quote(name):
    lines = (REPO / "examples" / name).read_text(encoding="utf-8").splitlines()
    assert lines[0].startswith('"""') and len(lines) - 1 < 25  # the quoted part leaves out the docstring


def test_first_live_session(tmp_path):
    if not hasattr(vantrel.TraderApi, "insert_order"):
        pytest.skip("this build has no live order entry")
    out = run_example("first_live_session.py", tmp_path)
    sent = [ln for ln in out.splitlines() if ln.startswith("sent ")]
    assert len(sent) == 1 and "撤单已报送" in sent[0]
    held = {ln.split()[0] for ln in out.splitlines() if " long " in ln and " short " in ln}
    assert {"rb2505", "cu2503", "m2505"} <= held


def test_first_backtest(tmp_path):
    out = run_example("first_backtest.py", tmp_path)
    assert "回测结果:" in out and "期末权益" in out
    line = next(ln for ln in out.splitlines() if ln.startswith("result table and picture:"))
    table, picture = (pathlib.Path(p) for p in line.split()[-2:])
    assert tmp_path in table.parents
    assert table.stat().st_size > 0 and picture.read_bytes()[:4] == b"\x89PNG"
    header = table.read_text(encoding="utf-8").splitlines()[0]
    assert header.count(",") == 17  # the result table's 18 columns
