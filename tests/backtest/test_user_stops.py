"""A user stops a back-test script part way through (stop_script.py, the README's loop, in a process
of its own): a real SIGINT wherever it lands, a loop that raises or calls sys.exit, a Ctrl-C that
a notebook cell or the REPL catches. Whatever the moment and the owner's reading style, the
results of what ran are written and marked incomplete with the reason, within _shutdown_timeout,
and a KeyboardInterrupt still ends the process as one does."""
import concurrent.futures
import datetime
import json
import os
import pathlib
import random
import signal
import subprocess
import sys

import polars as pl
import pytest

from tarvesk.libs import vantrel

from backtest_kit import INFOS

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = pathlib.Path(__file__).with_name("stop_script.py")
ROWS = 1500  # per instrument
INTERRUPTED = "用户中断(KeyboardInterrupt)"


@pytest.fixture(scope="module")
def quotes(tmp_path_factory):
    """Two instruments' ticks, a random walk each, over three trading days."""
    folder = tmp_path_factory.mktemp("quotes")
    rng, rows = random.Random(7), []
    for iid, price in (("rb2405", 3700.0), ("m2405", 3150.0)):
        start = datetime.datetime(2024, 3, 4, 9, 0)
        for k in range(ROWS):
            price += rng.choice((-2.0, -1.0, 0.0, 1.0, 2.0))
            at = start + datetime.timedelta(days=k // 500, seconds=2 * (k % 500))
            day = at.strftime("%Y%m%d")
            rows.append({"InstrumentID": iid, "TradingDay": day, "ActionDay": day,
                         "UpdateTime": at.strftime("%H:%M:%S"), "UpdateMillisec": 0,
                         "LastPrice": price, "Volume": k + 1, "Turnover": price * 10.0 * (k + 1),
                         "UpperLimitPrice": price * 1.5, "LowerLimitPrice": price * 0.5,
                         "PreSettlementPrice": price, "BidPrice1": price - 1.0, "BidVolume1": 50,
                         "AskPrice1": price + 1.0, "AskVolume1": 50})
    # Limits fixed per instrument, as a day's are.
    frame = pl.DataFrame(rows).with_columns(
        pl.col("LastPrice").first().over("InstrumentID").mul(1.5).alias("UpperLimitPrice"),
        pl.col("LastPrice").first().over("InstrumentID").mul(0.5).alias("LowerLimitPrice"))
    frame.write_parquet(folder / "quotes.parquet")
    (folder / "instruments.json").write_text(json.dumps(INFOS), encoding="utf-8")
    return folder


def stop_run(quotes, tmp_path, style, stop, options=""):
    out, report = tmp_path / "out", tmp_path / "report.json"
    done = subprocess.run([sys.executable, str(SCRIPT), str(quotes), str(out), style, stop,
                           options, str(report)],
                          cwd=REPO, capture_output=True, text=True, timeout=55)
    told = f"exit code {done.returncode}\n" + done.stdout[-3000:] + done.stderr[-3000:]
    assert report.exists(), told
    return done, json.loads(report.read_text(encoding="utf-8")), out, told


def assert_marked(out, seen, reason, printed, told, drawn):
    """The results of what ran, marked incomplete with `reason`: backtest_result.csv, and the
    picture (a driver that draws) or backtest_metrics.json (one that does not), and the report."""
    table = pl.read_csv(out / "backtest_result.csv")
    assert table["CombOffsetFlag"][-1] == "Incomplete", told
    stopped_at = table["ctp_datetime"][-1][:19].replace("T", " ")
    if drawn:
        assert (out / "backtest_equity.png").stat().st_size > 0
        assert seen["title"] == f"Back-test equity (INCOMPLETE: stopped at {stopped_at}: {reason})"
    else:
        metrics = json.loads((out / "backtest_metrics.json").read_text(encoding="utf-8"))
        assert (metrics["回测完成"], metrics["未完成原因"], metrics["回放至"]) == (
            False, reason, stopped_at)
    assert f"回测结果(未完成,{reason}):" in printed
    assert "finished" not in seen


# Each moment with each reading style; with and without an MdBackTestApi beside the session, and a
# driver that draws or writes its metrics.
@pytest.mark.parametrize("stop, style, options", [
    ("in get", "get", "md,draw"), ("in get", "get(timeout)", ""), ("in get", "iteration", "md"),
    ("get waits", "get", "draw"), ("get waits", "get(timeout)", "md"),
    ("get waits", "iteration", "md,draw"),
    ("strategy", "get", "md"), ("strategy", "get(timeout)", "draw"), ("strategy", "iteration", ""),
])
def test_a_ctrl_c_at_any_moment_keeps_what_ran(quotes, tmp_path, stop, style, options):
    done, seen, out, told = stop_run(quotes, tmp_path, style, stop, options)
    # Ended by its KeyboardInterrupt, as Python ends a script on one.
    assert done.returncode == -signal.SIGINT, told
    assert "KeyboardInterrupt" in done.stderr
    assert_marked(out, seen, INTERRUPTED, done.stdout, told, "draw" in options)
    assert seen["exit_after"] < seen["shutdown_timeout"]


# The reason names what ended the program: the exception it raised, or sys.exit with its status.
@pytest.mark.parametrize("stop, style, options, status, reason", [
    ("exception", "get", "draw", 1, "程序退出(ZeroDivisionError: the strategy failed),交易会话停止"),
    ("exit", "iteration", "md", 3, "程序退出(sys.exit(3)),交易会话停止"),
    ("end", "get(timeout)", "", 0, "程序退出,交易会话停止"),
])
def test_an_owner_that_dies_keeps_what_ran(quotes, tmp_path, stop, style, options, status, reason):
    done, seen, out, told = stop_run(quotes, tmp_path, style, stop, options)
    assert done.returncode == status, told
    assert ("ZeroDivisionError" in done.stderr) == (stop == "exception")
    assert_marked(out, seen, reason, done.stdout, told, "draw" in options)
    assert seen["exit_after"] < seen["shutdown_timeout"]


@pytest.mark.parametrize("style, options", [("get", "draw"), ("iteration", "")])
def test_a_ctrl_c_a_notebook_cell_catches_ends_the_run(quotes, tmp_path, style, options):
    done, seen, out, told = stop_run(quotes, tmp_path, style, "caught", options)
    assert done.returncode == 0, told
    assert "KeyboardInterrupt" in done.stderr  # shown by the cell's runner, not raised
    assert seen["replay_ended"] and seen["end_message"], told
    assert [x for x in seen["told"] if x.startswith("回测中止:")] == ["回测中止:" + INTERRUPTED]
    assert_marked(out, seen, INTERRUPTED, done.stdout, told, "draw" in options)


# Runs until a real SIGINT has landed where the owner's get makes rows, in polars' query engine
# (where it can be raised twice, see the test), this often.
LANDINGS = 40


@pytest.mark.timeout(600)
def test_a_real_ctrl_c_landing_where_rows_are_made_gives_its_reason(quotes, tmp_path):
    """Polars' query engine can raise its own KeyboardInterrupt for a Ctrl-C while the
    interpreter's handler is still to run (a few times in a hundred): the same Ctrl-C, which must
    break neither the hook that ends the run nor its reason. Where a signal lands is not chosen:
    the stop is repeated until it has landed there often."""
    if not vantrel._fast_paths:
        pytest.skip("with the fast paths off every row is made on the replay thread, where no Ctrl-C lands")

    def one(k):
        (tmp_path / str(k)).mkdir()
        return stop_run(quotes, tmp_path / str(k), "get", "in rows")

    landed = tries = 0
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        while landed < LANDINGS and tries < 10 * LANDINGS:
            for done, seen, out, told in pool.map(one, range(tries, tries + 6)):
                tries += 1
                assert done.returncode == -signal.SIGINT, told
                assert_marked(out, seen, INTERRUPTED, done.stdout, told, False)
                # The hook that ends the run before the KeyboardInterrupt is raised did not fail.
                assert "Exception ignored" not in done.stderr, told
                where = seen.get("landed", "")
                landed += "/polars/" in where and where.endswith(":collect")
    assert landed >= LANDINGS, f"a SIGINT landed in row-making {landed} times in {tries} runs"
