"""What raises while the replay makes its rows ends the run the one way, never as a finished run:
a KeyboardInterrupt that lands in the polars code making a row inside the owner's get, get(timeout)
or iteration, or any other error there. The results of what ran are written and marked incomplete
with the reason, and neither the end line nor the report claims the rows that were not replayed.

The failure is made by polars.Series.to_list, which every slice of rows goes through, raising at
its n-th call on the thread that makes the rows: the owner's (inside its get) with the fast paths
on, the replay thread with them off."""
import json
import sys
import threading

import polars as pl
import pytest

from tarvesk import weftchannel as wc
from tarvesk.backtest import BackTest, ReplayRows
from tarvesk.libs import vantrel

from backtest_kit import lines_on, read
from session_kit import drain, wait_until

INFOS = {iid: {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 1.0,
               "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 2.0} for iid in ("a1", "b1")}
ROWS = 80  # per instrument, 20 a day
# The program's own sys.exit: no replay runs while the tests are collected.
PROGRAM_EXIT = sys.exit
INTERRUPTED = "用户中断(KeyboardInterrupt)"


def ticks():
    """Two instruments, b1 quoted on every other step only (its other steps are fillers)."""
    rows = []
    for iid, step in (("a1", 1), ("b1", 2)):
        for k in range(0, ROWS, step):
            day = f"202403{11 + k // 20:02d}"
            price = 100.0 + k % 7
            rows.append({"InstrumentID": iid, "TradingDay": day, "ActionDay": day,
                         "UpdateTime": f"09:{k % 20:02d}:00", "UpdateMillisec": 0, "LastPrice": price,
                         "Volume": k + 1, "Turnover": price * 10.0 * (k + 1), "UpperLimitPrice": 200.0,
                         "LowerLimitPrice": 50.0, "PreSettlementPrice": 100.0, "BidPrice1": price - 1,
                         "BidVolume1": 3, "AskPrice1": price + 1, "AskVolume1": 4})
    return pl.DataFrame(rows)


@pytest.fixture
def failing_to_list(monkeypatch):
    """polars.Series.to_list raising state["error"] at its state["at"]-th call on the thread named
    state["thread"]; rows come a slice of one step at a time, so a run calls it many times."""
    monkeypatch.setattr(ReplayRows, "SLICE", 1)
    original = pl.Series.to_list
    state = {"error": None, "at": 0, "thread": None, "calls": 0, "raised": False}

    def to_list(self, *args, **kw):
        if state["error"] is not None and threading.current_thread().name == state["thread"]:
            state["calls"] += 1
            if state["calls"] == state["at"]:
                state["raised"] = True
                raise state["error"]
        return original(self, *args, **kw)

    monkeypatch.setattr(pl.Series, "to_list", to_list)
    return state


@pytest.mark.parametrize("style", ["get", "get(timeout)", "iteration"])
@pytest.mark.parametrize("at", [1, 7, 50, 300])
@pytest.mark.parametrize("error", ["KeyboardInterrupt", "RuntimeError"])
@pytest.mark.usefixtures("ctrl_c")
def test_what_raises_while_rows_are_made_ends_the_run_incomplete(make_bt, owner, tmp_path, capsys,
                                                                 failing_to_list, error, at, style):
    if error == "KeyboardInterrupt" and not vantrel._fast_paths:
        pytest.skip("with the fast paths off every row is made on the replay thread, where no "
                    "Ctrl-C lands")
    out = tmp_path / "out"
    own_exit = sys.exit
    bt = BackTest(ticks(), INFOS, balance=100_000.0, result_file=out)
    s = make_bt(bt, quote_queue=wc.ThreadChan())
    failing_to_list.update(
        at=at, error=KeyboardInterrupt() if error == "KeyboardInterrupt" else RuntimeError("polars broke"),
        thread=threading.current_thread().name if vantrel._fast_paths else s.testquote.name)

    got, finished, interrupted = read(owner, style, lambda q, n: None)
    assert failing_to_list["raised"], "the run ended before the failure"
    assert interrupted == (error == "KeyboardInterrupt")
    if interrupted:
        # The end came before the KeyboardInterrupt: it waits on the channel.
        finished = any("backtestfinished" in item for item in drain(owner.quote))
    assert finished and len(got) < ROWS + ROWS // 2

    threads = (s.newquote, s.testquote, s.reqoperation, s.savedata, s.sendrsp, s.sendreqqry)
    assert wait_until(lambda: not any(t.is_alive() for t in threads), 20)
    # The replay wraps sys.exit while it runs (to name a sys.exit that ends it): the exit in place
    # before it is back after it, or the program's own when a replay an earlier test left running
    # (and which had wrapped it) has ended meanwhile.
    assert sys.exit is own_exit or sys.exit is PROGRAM_EXIT
    told = [x for x in lines_on(owner.ans) if x.startswith("回测中止:")]
    assert len(told) == 1, told
    reason = told[0][len("回测中止:"):]
    if interrupted:
        assert reason == INTERRUPTED
    else:
        # Reported under the replay thread's name, wherever the row was made.
        assert reason.startswith(f"Exception in thread {s.testquote.name}:")
        assert "RuntimeError: polars broke" in reason
    metrics = json.loads((out / "backtest_metrics.json").read_text(encoding="utf-8"))
    assert (metrics["回测完成"], metrics["未完成原因"]) == (False, reason)
    table = pl.read_csv(out / "backtest_result.csv")
    assert table["CombOffsetFlag"][-1] == "Incomplete"
    # The run's one report says so, and no end line claims the rows that were not replayed.
    printed = capsys.readouterr().out
    assert f"回测结果(未完成,{reason}):" in printed and "回测行情发送完毕" not in printed
