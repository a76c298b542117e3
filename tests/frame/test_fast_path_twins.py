"""The fast paths and their generic twins give the same books, results, send lines and pushes: one
scripted back-test and one scripted live order session (twin_script.py), run in fresh processes
with the fast paths on, with them off (TARVESK_NO_FAST_PATHS), and with 1 or every dict-watcher id
already taken by other code, compared byte for byte with the plain run."""
import csv
import ctypes
import io
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = pathlib.Path(__file__).with_name("twin_script.py")
WATCHERS = hasattr(ctypes.pythonapi, "PyDict_AddWatcher")  # 3.12 on


def run_twin(tmp_path, name, held="0", **env):
    out = tmp_path / (name + ".json")
    environ = {k: v for k, v in os.environ.items() if k != "TARVESK_NO_FAST_PATHS"}
    # Dict and set orders follow the string hash: the same in both runs.
    environ.update(PYTHONHASHSEED="0", **env)
    done = subprocess.run([sys.executable, str(SCRIPT), str(out), held], cwd=REPO, env=environ,
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return json.loads(out.read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def plain_run(tmp_path_factory):
    return run_twin(tmp_path_factory.mktemp("twins"), "plain")


# What a live session leaves that depends on its threads' timing in ANY two runs, plain or not:
# - account and position pushes come from the order-return and trade-return workers side by side,
#   and which in-between states they catch varies: the last of each is compared;
# - an order's pushes are made as its order and trade returns arrive, together or apart, and under
#   load two plain runs were seen to end an order's pushes on different states: the orders pushed
#   are compared, and their final state in the order book;
# - figures marked to the market (market_*, float_profit*) follow quotes and the timed account
#   re-query: left out of the account and position books and pushes;
# - an order query answered after the cancel (the session's own timing) adds trades_list and
#   trade_price to an order's record: left out of the order book's records.
# - request numbers: the session's own account and position refreshes after settled orders draw
#   from the same counter and are merged while one waits, so how many there were (and so the
#   numbers of later requests) follows the workers' timing: masked in records, lines and files.
SIDE_BY_SIDE = ("account", "pos")
MARKET = ("market_", "float_profit", "trades_list", "trade_price")
REQUEST_NUMBERS = ("RequestID", "nRequestID")
REQUEST_NUMBER = re.compile(r"((?:RequestID|nRequestID)'?:\s*)\d+")


def without_market(value):
    if isinstance(value, list) and value and all(
            isinstance(kv, list) and len(kv) == 2 and isinstance(kv[0], str) for kv in value):
        return [[k, without_market(v)] for k, v in value
                if not k.startswith(MARKET) and k not in REQUEST_NUMBERS]
    if isinstance(value, list):
        return [without_market(v) for v in value]
    if isinstance(value, dict):
        return {k: without_market(v) for k, v in value.items()}
    return value


def timed(name):
    return name.startswith(MARKET) or name in REQUEST_NUMBERS


def without_timed_columns(rows):
    """A CSV book's rows (sorted text lines) with the columns left out of the books blanked."""
    parsed = list(csv.reader(rows))
    header = next((r for r in parsed if any(map(timed, r))
                   and all(re.fullmatch(r"[A-Za-z_]\w*", f) for f in r)), None)
    if header is None:
        return rows
    cols = [i for i, f in enumerate(header) if timed(f)]
    for r in parsed:
        if r is not header:
            for i in cols:
                if i < len(r):
                    r[i] = ""
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerows(parsed)
    return sorted(out.getvalue().splitlines())


def comparable(run):
    live = dict(run["live"])
    pushes = {kind: pushes[-1:] if kind in SIDE_BY_SIDE else pushes
              for kind, pushes in live["pushes"].items()}
    pushes["order"] = sorted({order_id for push in pushes.pop("order", [])
                              for order_id, _ in push[0][1]})
    # the account and position roll-ups are marked to the market and re-queried on a timer
    live["books"] = without_market({k: v for k, v in live["books"].items()
                                    if k not in ("_AccountDict", "_PositionDict")})
    for kind in SIDE_BY_SIDE:
        pushes.pop(kind, None)
    live["pushes"] = without_market(pushes)
    live["positions"] = without_market(live["positions"])
    # what the workers print, in the order their threads get to it
    live["printed"] = sorted(REQUEST_NUMBER.sub(r"\1<n>", ln) for ln in live["printed"])
    live["send_lines"] = [REQUEST_NUMBER.sub(r"\1<n>", ln) for ln in live["send_lines"]]
    live["csv_books"] = {name: without_timed_columns(rows)
                         for name, rows in live["csv_books"].items()}
    return {"backtest": run["backtest"], "live": live}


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


def same_runs(a, b):
    a, b = comparable(a), comparable(b)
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
    assert generic["fallbacks"].count(
        "interpreter: fast paths and caches are off (TARVESK_NO_FAST_PATHS); "
        "the generic path is taken") == 1
    same_runs(plain_run, generic)


@pytest.mark.skipif(not WATCHERS, reason="this Python has no dict watchers")
@pytest.mark.timeout(300)
@pytest.mark.parametrize("held", ["0", "1", "all"])
def test_watcher_ids_held_elsewhere_change_nothing(plain_run, tmp_path, held):
    starved = run_twin(tmp_path, "held-" + held, held=held)
    assert starved["fast_paths"] is True
    assert (starved["held"] > 0) == (held != "0")
    said = [ln for ln in starved["fallbacks"] if "no dict watcher id" in ln]
    assert len(said) == (1 if held == "all" else 0), starved["fallbacks"]
    same_runs(plain_run, starved)


def test_the_plain_run_did_something(plain_run):
    bt, live = plain_run["backtest"], plain_run["live"]
    assert bt["result"].count("\n") > 10
    assert len(live["pushes"]["trade"]) == 4 and len(live["sent"]) == 6
    assert live["send_lines"] or live["pushes"]["order"]
