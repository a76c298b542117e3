"""Every way a back-test run stops ends one way, whatever the owner's reading style: the reason
to the owner, the results of what ran written and marked incomplete (metrics, the CSV's closing
row, the report), backtestfinished on the owner's quote channel, every session thread ended, and
for a Ctrl-C the KeyboardInterrupt in the owner's own get after that."""
import _thread
import json
import queue
import threading
import time

import polars as pl
import pytest

from tarvesk import weftchannel as wc
from tarvesk.backtest import BackTest, ReplayRows
from tarvesk.libs import vantrel

from backtest_kit import four_a_day, lines_on, read
from session_kit import wait_until

INFOS = {"a1": {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 1.0,
                "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 2.0}}
ROWS = 40
BAD_ROW = 5  # the row a failing run fails on


def ticks():
    """Four ticks a day over ten trading days."""
    return four_a_day(ROWS)


class Slow(vantrel.TraderBackTestApi):
    """A session whose get_account command takes `_slow_for` seconds once `_slow` is set."""

    def get_account(self):
        started = getattr(self, "_slow", None)
        if started is not None and not started.is_set():
            started.set()
            time.sleep(self._slow_for)
        return vantrel.TraderBackTestApi.get_account(self)


@pytest.fixture
def sliced(monkeypatch):
    """Rows are read one slice of one row at a time; each slice records the thread that read it
    (the replay's steps run there), and `poison` makes the row BAD_ROW one of an instrument the
    session does not know."""
    monkeypatch.setattr(ReplayRows, "SLICE", 1)
    original = ReplayRows._slices
    seen = {"threads": set(), "poison": False}

    def recording(self, datetime_numbers=False):
        for k, (present, values) in enumerate(original(self, datetime_numbers)):
            seen["threads"].add(threading.get_ident())
            if seen["poison"] and k == BAD_ROW:
                values = list(values)
                values[self.columns.index("InstrumentID")] = ["zz9999"]
            yield present, values

    monkeypatch.setattr(ReplayRows, "_slices", recording)
    return seen


STYLES = ["get", "get(timeout)", "iteration", "get_nowait poller"]
STOPS = ["Ctrl-C", "failing row", "worker failure", "owner's exception", "stall"]


@pytest.mark.parametrize("style", STYLES)
@pytest.mark.parametrize("stop", STOPS)
@pytest.mark.usefixtures("ctrl_c")
def test_every_way_of_stopping_ends_one_way(make_bt, owner, tmp_path, capsys, sliced, stop, style):
    out = tmp_path / "out"
    bt = BackTest(ticks(), INFOS, balance=100_000.0, result_file=out)
    sliced["poison"] = stop in ("failing row", "worker failure")
    session_chan = wc.ProcessChan() if stop == "worker failure" else wc.ThreadChan()
    s = make_bt(bt, cls=Slow, quote_queue=session_chan)
    s._backtest_stall_timeout = 0.5 if stop == "stall" else 60.0
    s._slow_for = 1.5 if stop == "stall" else 1.0
    s._slow = threading.Event()
    main = threading.get_ident()

    def interrupt_when_slow():
        # The slow command runs only while the owner waits in get for the row it holds up.
        s._slow.wait(30)
        _thread.interrupt_main()

    if stop == "Ctrl-C":
        threading.Thread(target=interrupt_when_slow, daemon=True).start()

    def act(q, n):
        if n == 3 and stop in ("Ctrl-C", "stall"):
            owner.req.put({"reqfuncname": "get_account", "ReqID": "slow"})
        if n == 3 and stop == "owner's exception":
            s._exception_queue.put("exception")
            # Back only once the stop is under way, or a fast replay could end first.
            assert wait_until(lambda: not owner.exc.empty(), 10)

    got, finished, interrupted = read(owner, style, act)
    assert interrupted == (stop == "Ctrl-C")
    if interrupted and style == "get_nowait poller":
        # A poller never waits in the channel: its Ctrl-C lands in its own code, and it stops the
        # session itself, as the reference says; the run then ends the same way.
        s._exception_queue.put("用户中断(KeyboardInterrupt)")
        more, finished, _ = read(owner, style, lambda q, n: None)
        got += more
    elif interrupted:
        # The end came before the KeyboardInterrupt: it waits on the channel.
        rest = []
        while not owner.quote.empty():
            rest.append(owner.quote.get_nowait())
        finished = any("backtestfinished" in item for item in rest)
        # Read on the owner's thread, where the steps ran, unless that fast path is off.
        assert (main in sliced["threads"]) == vantrel._fast_paths
    assert finished and 3 <= len(got) < ROWS

    reason = {"Ctrl-C": "用户中断(KeyboardInterrupt)", "owner's exception": "exception",
              "stall": "回测停滞:指令超过0.5秒没有执行完"}.get(stop, "Exception in thread ")
    told = [x for x in lines_on(owner.ans) if x.startswith("回测中止:")]
    assert len(told) == 1 and told[0].startswith("回测中止:" + reason)
    if stop == "failing row":
        # Made on the owner's thread, reported under the replay's name.
        assert told[0].startswith(f"回测中止:Exception in thread {s.testquote.name}:")
    if stop in ("failing row", "worker failure"):
        assert "zz9999" in told[0]
        reason = told[0][len("回测中止:"):]

    threads = (s.newquote, s.testquote, s.reqoperation, s.savedata, s.sendrsp, s.sendreqqry)
    assert wait_until(lambda: not any(t.is_alive() for t in threads), 20)
    assert wait_until(lambda: (out / "backtest_metrics.json").exists(), 10)
    metrics = json.loads((out / "backtest_metrics.json").read_text(encoding="utf-8"))
    assert metrics["回测完成"] is False and metrics["未完成原因"] == reason
    table = pl.read_csv(out / "backtest_result.csv")
    assert table.width == 18 and table["CombOffsetFlag"][-1] == "Incomplete"
    # Up to the closing row's quote, the latest replayed.
    assert metrics["回放至"] == table["ctp_datetime"][-1][:19].replace("T", " ")
    assert f"回测结果(未完成,{reason}):" in capsys.readouterr().out
    # What the driver's picture says of it.
    assert (bt.finished, bt.stop_reason) == (False, reason)
    assert bt._title() == f"Back-test equity (INCOMPLETE: stopped at {bt.stopped_at}: {reason})"


def test_a_finished_run_says_so(make_bt, owner, tmp_path):
    out = tmp_path / "out"
    s = make_bt(BackTest(ticks(), INFOS, balance=100_000.0, result_file=out), quote_queue=wc.ThreadChan())
    got, finished, _ = read(owner, "get", lambda q, n: None)
    assert finished and len(got) == ROWS
    s.testquote.join(20)  # the replay thread ends once every result file is written
    assert not s.testquote.is_alive()
    metrics = json.loads((out / "backtest_metrics.json").read_text(encoding="utf-8"))
    assert (metrics["回测完成"], metrics["未完成原因"], metrics["回放至"]) == (True, None, None)
    assert pl.read_csv(out / "backtest_result.csv")["CombOffsetFlag"].fill_null("")[-1] == ""


def test_get_with_a_timeout_returns_while_a_command_holds_the_row_up(make_bt, owner, tmp_path, sliced):
    """The row after a slow command is made inside the owner's get (on the replay thread with the
    fast paths off); a get(timeout) still ends by its time-out, and the run goes on once the
    command is done."""
    release = threading.Event()

    class Held(vantrel.TraderBackTestApi):
        def get_account(self):
            release.wait(30)
            return vantrel.TraderBackTestApi.get_account(self)

    s = make_bt(BackTest(ticks(), INFOS, balance=100_000.0, result_file=tmp_path / "out"), cls=Held,
                quote_queue=wc.ThreadChan())
    first = owner.quote.get(timeout=10)
    owner.req.put({"reqfuncname": "get_account", "ReqID": "held"})
    with pytest.raises(queue.Empty):
        owner.quote.get(timeout=0.05)
    assert not release.is_set()
    release.set()
    got, finished, _ = read(owner, "get", lambda q, n: None)
    assert finished and len(got) == ROWS - 1 and first["quote"]["InstrumentID"] == "a1"
    assert (threading.main_thread().ident in sliced["threads"]) == vantrel._fast_paths
    assert wait_until(lambda: not s.testquote.is_alive(), 10)
