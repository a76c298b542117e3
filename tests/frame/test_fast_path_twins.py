"""The fast paths and their generic twins give the same books, results, send lines and pushes: one
scripted back-test and one scripted live order session (twin_script.py), run in fresh processes
with the fast paths on, with them off (TARVESK_NO_FAST_PATHS), and with 1 or every dict-watcher id
already taken by other code, compared byte for byte with the plain run. The back-test's rows are
made on the owner's thread inside its get in the plain run, and on the replay thread with the
fast paths off: the comparison covers both threadings."""
import ctypes
import datetime
import json
import os
import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = pathlib.Path(__file__).with_name("twin_script.py")
WATCHERS = hasattr(ctypes.pythonapi, "PyDict_AddWatcher")  # 3.12 on


def zone_at_noon():
    """A time zone (POSIX form) whose clock reads about noon now. What the runs keep follows the
    local date (an instrument's days to expiry, the front's trade dates, the daily log's name), so
    runs minutes apart on either side of midnight differ; on this zone's clock every run of the
    module falls on one day."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ahead = (12 * 60 - (now.hour * 60 + now.minute)) % (24 * 60)  # minutes east of UTC
    if ahead > 12 * 60:
        ahead -= 24 * 60
    # POSIX counts the offset west of UTC.
    return f"TWIN{'-' if ahead >= 0 else '+'}{abs(ahead) // 60:02d}:{abs(ahead) % 60:02d}"


ZONE = zone_at_noon()


def run_twin(tmp_path, name, held="0", **env):
    out = tmp_path / (name + ".json")
    environ = {k: v for k, v in os.environ.items() if k != "TARVESK_NO_FAST_PATHS"}
    # Dict and set orders follow the string hash, dates the zone's clock: the same in every run.
    environ.update(PYTHONHASHSEED="0", TZ=ZONE, **env)
    done = subprocess.run([sys.executable, str(SCRIPT), str(out), held], cwd=REPO, env=environ,
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return json.loads(out.read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def plain_run(tmp_path_factory):
    return run_twin(tmp_path_factory.mktemp("twins"), "plain")


def said_once_in_session_logs(run, line, sessions):
    """`line` is said once in the daily logs of `sessions` of the run's sessions, never twice in
    one, and not in the package's own log folder."""
    counts = [lines.count(line) for lines in run["fallbacks"].values()]
    assert counts.count(1) == sessions and max(counts) == 1, run["fallbacks"]
    assert run["package_fallbacks"] == []


def first_difference(a, b, path=""):
    """Where two JSON values first differ, and how, for the failure message."""
    if type(a) is not type(b) or not isinstance(a, (list, dict)):
        return path, a, b
    if len(a) != len(b):
        try:  # records: the fields one has and the other lacks or holds otherwise
            da, db = dict(map(tuple, a)), dict(map(tuple, b))
        except (TypeError, ValueError):
            return path, a, b
        return path, {k: (da.get(k), db.get(k)) for k in da.keys() | db.keys()
                      if da.get(k) != db.get(k)}
    pairs = zip(a.items(), b.items()) if isinstance(a, dict) else zip(enumerate(a), enumerate(b))
    for (ka, va), (kb, vb) in pairs:
        if ka != kb:
            return path + "/" + str(ka), ka, kb
        if va != vb:
            return first_difference(va, vb, path + "/" + str(ka))
    return path, a, b


# The live script waits after each action until the session has booked everything it caused and
# holds the query sender while the returns come, so the order and trade workers' timing shows in
# nothing it keeps: both runs are compared whole, every book file line by line as written.
def same_runs(a, b):
    for part in ("backtest", "live"):
        assert set(a[part]) == set(b[part])
        for key in a[part]:
            assert json.dumps(a[part][key]) == json.dumps(b[part][key]), first_difference(
                a[part][key], b[part][key], part + "/" + key)


@pytest.mark.timeout(300)
def test_the_generic_twins_give_the_same_results(plain_run, tmp_path):
    assert plain_run["fast_paths"] is True
    generic = run_twin(tmp_path, "generic", TARVESK_NO_FAST_PATHS="1")
    assert generic["fast_paths"] is False
    # said at import: each of the three sessions made later (the back-test's two, the live trader)
    said_once_in_session_logs(generic, "interpreter: fast paths and caches are off "
                                       "(TARVESK_NO_FAST_PATHS); the generic path is taken", 3)
    assert plain_run["rows_made_on"]["owner"] > 0
    assert generic["rows_made_on"]["owner"] == 0 and generic["rows_made_on"]["replay"] > 0
    same_runs(plain_run, generic)


@pytest.mark.skipif(not WATCHERS, reason="this Python has no dict watchers")
@pytest.mark.timeout(300)
@pytest.mark.parametrize("held", ["0", "1", "all"])
def test_watcher_ids_held_elsewhere_change_nothing(plain_run, tmp_path, held):
    starved = run_twin(tmp_path, "held-" + held, held=held)
    assert starved["fast_paths"] is True
    assert (starved["held"] > 0) == (held != "0")
    if held == "all":
        # said at the first watch: the sessions living then and made later, the two traders at
        # least (the script keeps no reference to its back-test market-data session)
        said = "interpreter: no dict watcher id is free in this process; the generic path is taken"
        said_once_in_session_logs(starved, said, len(starved["fallbacks"]))
        assert len(starved["fallbacks"]) >= 2
    else:
        assert not any("no dict watcher id" in ln for lines in starved["fallbacks"].values()
                       for ln in lines), starved["fallbacks"]
    same_runs(plain_run, starved)


def test_the_plain_run_did_something(plain_run):
    bt, live = plain_run["backtest"], plain_run["live"]
    assert bt["result"].count("\n") > 10
    assert len(live["pushes"]["trade"]) == 4 and len(live["sent"]) == 6
    assert len(live["pushes"]["order"]) >= 5 and live["pushes"]["account"] and live["pushes"]["pos"]
    # what follows the workers' timing unless the script waits is there to compare: figures marked
    # to the market, the trades an order lists, request numbers in records and send lines
    kept = json.dumps([live["books"], live["pushes"]])
    for name in ("market_balance", "float_profit", "trades_list", "trade_price", "RequestID"):
        assert f'"{name}"' in kept, name
    assert sum("报单:发送成功,nRequestID:" in ln for ln in live["send_lines"]) == 5


def change_first(value, name):
    """Changes the first field called `name` in a JSON value; True when there was one."""
    if isinstance(value, list):
        if len(value) == 2 and value[0] == name:
            value[1] = "<changed>"
            return True
        return any(change_first(v, name) for v in value)
    if isinstance(value, dict):
        return any(change_first(v, name) for v in value.values())
    return False


@pytest.mark.parametrize("part, name", [
    ("pushes", "Balance"), ("pushes", "market_balance"), ("pushes", "RequestID"),
    ("books", "trades_list"), ("books", "trade_price"), ("positions", "float_profit_long"),
    ("printed", None), ("send_lines", None)])
def test_the_comparison_sees_a_change_in_what_was_once_left_out(plain_run, part, name):
    changed = json.loads(json.dumps(plain_run))
    if name is None:  # lines in another order
        assert len(set(changed["live"][part])) > 1
        changed["live"][part].reverse()
    else:
        assert change_first(changed["live"][part], name)
    with pytest.raises(AssertionError):
        same_runs(plain_run, changed)
