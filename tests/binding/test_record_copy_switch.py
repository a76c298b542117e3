"""The binding's direct record writing (the class's member writer: its own properties found on the
class, records made without a call while the class is unchanged, small ints read in place) gives
the very records the properties give, with the fast paths on and with TARVESK_NO_FAST_PATHS."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).with_name("record_copy_script.py")


def run_script(module, switch):
    environ = {k: v for k, v in os.environ.items() if k != "TARVESK_NO_FAST_PATHS"}
    if switch is not None:
        environ["TARVESK_NO_FAST_PATHS"] = switch
    done = subprocess.run([sys.executable, str(SCRIPT), module], env=environ, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("module", ["tarvesk.libs.thosttraderapi", "tarvesk.libs.thostmduserapi"])
@pytest.mark.parametrize("switch, fast", [(None, True), ("", True), ("0", True), ("1", False), ("yes", False)])
def test_direct_record_writes_match_the_properties(module, switch, fast):
    out = run_script(module, switch)
    assert out["fast_paths"] is fast
    assert out["writer"] == out["property"]
    taken = out["taken"]
    if fast:
        # the direct path really ran (records made directly from 3.12 on, where the class has a version)
        assert taken["write"] > 0 and taken["write_to"] > 0
        assert (taken["make"] > 0) is (sys.version_info >= (3, 12))
    else:
        assert taken == {"make": 0, "write": 0, "write_to": 0}


def test_refusals_are_the_properties_own():
    # a sanity check of the table itself: out-of-range ints and long codes are refused, kept ones read back
    out = run_script("tarvesk.libs.thosttraderapi", None)["property"]["CThostFtdcInputOrderField"]
    rows = {(r[0], r[1]): r[2] for r in out if isinstance(r, list) and len(r) == 4}
    assert rows[("RequestID", repr(2**31))] == "TypeError"
    assert rows[("RequestID", repr(-(2**70)))] == "TypeError"
    assert rows[("RequestID", repr(2**31 - 1))] is None
    assert rows[("Direction", repr("ab"))] == "ValueError"
