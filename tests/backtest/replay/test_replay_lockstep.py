"""The replay's lockstep: every recorded row reaches the strategy and the run ends with
backtestfinished, whatever the strategy does between quotes; a run that cannot go on ends with
its reason and the results of what ran; get_quote never answers ahead of the replay; and the same
strategy on the same data gives byte-identical results on every run."""
import datetime as dt
import queue
import time

import polars as pl
import pytest

from tarvesk import weftchannel as wc
from tarvesk.backtest import BackTest
from tarvesk.libs import vantrel

from backtest_kit import INFOS, driver, new_owner
from replay_kit import quote

FILLER = {"InstrumentID": ""}
T0 = dt.datetime(2024, 3, 5, 9, 0)
STEPS = 40
LATE = 15  # m2405 has no quote before this step


def steps():
    """rb2405 at every step, m2405 from step LATE on: rows in replay order, and the driver's
    aligned sequences."""
    rb, m, order = [], [], []
    for k in range(STEPS):
        at = T0 + dt.timedelta(seconds=2 * k)
        rb.append(quote("rb2405", 3720.0 + k % 5, at=at, volume=k + 1, ctp_datetime=at))
        m.append(quote("m2405", 3100.0 + k % 3, at=at, volume=k + 1, ctp_datetime=at) if k >= LATE
                 else FILLER)
        order += [r for r in (rb[-1], m[-1]) if r["InstrumentID"]]
    return [rb, m], [(r["InstrumentID"], r["datetime"]) for r in order]


def read_quotes(owner, act, poll=False, stop_after=None, timeout=30):
    """The owner's loop: takes its quotes (blocking, or polling with get_nowait), calls `act`
    on each and ends on backtestfinished; stops reading after `stop_after` quotes."""
    got, end = [], time.monotonic() + timeout
    while time.monotonic() < end:
        if stop_after is not None and len(got) == stop_after:
            return got, False
        try:
            item = owner.quote.get_nowait() if poll else owner.quote.get(timeout=1)
        except queue.Empty:
            continue
        if "backtestfinished" in item:
            return got, True
        got.append(item["quote"])
        act(item["quote"], len(got))
    raise AssertionError(f"no backtestfinished within {timeout} s; {len(got)} quotes")


def lines_on(chan, timeout=10):
    """The text lines that reach `chan` until it has been quiet for a moment."""
    out, end = [], time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            item = chan.get(timeout=0.5)
        except queue.Empty:
            if out:
                return out
            continue
        if isinstance(item, str):
            out.append(item)
    return out


@pytest.mark.parametrize("case", ["get_quote ahead", "order ahead", "ProcessChan", "polling owner"])
def test_liveness_every_row_and_backtestfinished(make_bt, owner, tmp_path, case):
    quote_dfs, recorded = steps()
    s = make_bt(driver(quote_dfs=quote_dfs, result_file=tmp_path),
                quote_queue=wc.ProcessChan() if case == "ProcessChan" else wc.ThreadChan())
    answers, seen = [], []

    def act(q, n):
        seen.append(q)
        if case == "get_quote ahead":
            # Not replayed yet: nothing; replayed: the latest row the strategy has had, never one
            # ahead of the replay (which waits for the strategy).
            other = s.get_quote({"InstrumentID": "m2405"})
            had = [x for x in seen if x["InstrumentID"] == "m2405"]
            assert (other is None) == (not had)
            assert other is None or other["datetime"] == had[-1]["datetime"] <= q["datetime"]
        elif case == "order ahead" and n == 1:
            owner.req.put({"reqfuncname": "insert_order", "ReqID": 7, "InstrumentID": "m2405",
                           "ExchangeID": "DCE", "LimitPrice": 3100.0, "Volume": 1, "Direction": "Buy",
                           "Offset": "Open", "HedgeFlag": "1", "_signal_quote": q})

    got, finished = read_quotes(owner, act, poll=case == "polling owner")
    assert finished
    assert [(q["InstrumentID"], q["datetime"]) for q in got] == recorded
    assert wait_for(lambda: (tmp_path / "backtest_result.csv").exists())
    if case == "order ahead":
        while not owner.ans.empty():
            answers.append(owner.ans.get_nowait())
        (order,) = [a[7] for a in answers if isinstance(a, dict) and 7 in a]
        # Answered while the replay went on: refused, as the instrument has no quote to check
        # the price against yet (get_quote answers nothing ahead of the replay).
        assert isinstance(order, str) and "m2405" in order and "行情快照失败" in order


@pytest.mark.parametrize("case, reason", [
    ("stops reading", "回测停滞:策略超过0.5秒没有取走行情并回来取下一个行情"),
    ("exception", "exception"),
])
def test_a_run_that_cannot_go_on_ends_with_its_reason(make_bt, owner, tmp_path, capsys, case, reason):
    quote_dfs, recorded = steps()
    s = make_bt(driver(quote_dfs=quote_dfs, result_file=tmp_path), quote_queue=wc.ThreadChan())
    s._backtest_stall_timeout = 0.5

    def act(q, n):
        if case == "exception" and n == 3:
            s._exception_queue.put("exception")
            # The strategy comes back only once the stop is under way: otherwise a slow exception
            # worker could let the replay run every row before it stops.
            assert wait_for(lambda: not owner.exc.empty())

    got, finished = read_quotes(owner, act, stop_after=3 if case == "stops reading" else None)
    line = "回测中止:" + reason
    assert line in lines_on(owner.ans)
    exc = lines_on(owner.exc)
    assert exc[0] == line and exc[-1] == "exception"
    if not finished:  # the owner that stopped reading finds the end message when it looks again
        more, finished = read_quotes(owner, lambda q, n: None)
        got += more
    assert finished and 3 <= len(got) < len(recorded)
    assert wait_for(lambda: (tmp_path / "backtest_result.csv").exists())
    assert wait_for(lambda: not any(t.is_alive() for t in (s.newquote, s.testquote, s.reqoperation,
                                                           s.savedata, s.sendrsp, s.sendreqqry)))
    assert f"回测结果(未完成,{reason}):" in capsys.readouterr().out


@pytest.mark.parametrize("channel", ["ThreadChan", "ProcessChan"])
def test_a_row_that_fails_ends_the_run_with_the_failure(make_bt, owner, tmp_path, capsys, channel):
    # Handled by the clock itself (a ThreadChan the worker waits on) or by the quote worker (a
    # channel between processes): either way the failure ends the run with its results and the
    # owner learns why.
    quote_dfs, recorded = steps()
    quote_dfs[0][5] = quote("zz9999", 1.0, at=T0 + dt.timedelta(seconds=10))  # not in the table
    s = make_bt(driver(quote_dfs=quote_dfs, result_file=tmp_path),
                quote_queue=wc.ThreadChan() if channel == "ThreadChan" else wc.ProcessChan())
    got, finished = read_quotes(owner, lambda q, n: None)
    assert finished and 5 <= len(got) < len(recorded)
    line = next(x for x in lines_on(owner.ans) if x.startswith("回测中止:"))
    assert line.startswith("回测中止:Exception in thread ") and "zz9999" in line
    assert wait_for(lambda: (tmp_path / "backtest_result.csv").exists())
    assert wait_for(lambda: not any(t.is_alive() for t in (s.newquote, s.testquote, s.reqoperation,
                                                           s.savedata, s.sendrsp, s.sendreqqry)))
    assert "回测结果(未完成," in capsys.readouterr().out


def wait_for(ready, timeout=10):
    end = time.monotonic() + timeout
    while not ready():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def recorded_ticks(rows=600):
    """Two instruments' ticks over two trading days, on interleaved times."""
    frames = []
    for iid, base, offset in (("rb2405", 3720.0, 0), ("m2405", 3100.0, 1)):
        times = [T0 + dt.timedelta(seconds=3 * k + offset) for k in range(rows)]
        price = [base + (k * 7 % 11) - 5 for k in range(rows)]
        frames.append(pl.DataFrame({
            "datetime": times, "InstrumentID": [iid] * rows,
            "TradingDay": ["20240305" if k < rows // 2 else "20240306" for k in range(rows)],
            "UpdateTime": [t.strftime("%H:%M:%S") for t in times], "LastPrice": price,
            "Volume": list(range(1, rows + 1)), "Turnover": [p * 10.0 for p in price],
            "UpperLimitPrice": [base * 1.1] * rows, "LowerLimitPrice": [base * 0.9] * rows,
            "PreSettlementPrice": [base] * rows, "BidPrice1": [p - 1 for p in price],
            "BidVolume1": [5] * rows, "AskPrice1": [p + 1 for p in price], "AskVolume1": [5] * rows}))
    return frames


def scripted_run(make_bt, frames, folder):
    """One run of a scripted strategy: it opens and closes m2405 every 17th quote, opens rb2405
    every 29th, and opens once more on the very last quote; returns the result file's bytes and
    the last quote."""
    o = new_owner()
    bt = BackTest(frames, INFOS, balance=1_000_000.0, result_file=folder)
    make_bt(bt, Notify=o.notify(), Reqqueue=o.req, Subscribequeue=o.subs, VTexception_queue=o.exc,
            quote_queue=wc.ThreadChan())
    total = sum(f.height for f in frames)
    held = {"m2405": 0}

    def act(q, n):
        iid = q["InstrumentID"]
        orders = []
        if iid == "m2405" and n % 17 == 0:
            orders.append(("Sell", "Close") if held["m2405"] else ("Buy", "Open"))
            held["m2405"] ^= 1
        elif iid == "rb2405" and n % 29 == 0 or n == total:
            orders.append(("Buy", "Open"))
        for k, (direction, offset) in enumerate(orders):
            o.req.put({"reqfuncname": "insert_order", "ReqID": n * 10 + k, "InstrumentID": iid,
                       "ExchangeID": INFOS[iid]["ExchangeID"], "LimitPrice": q["LastPrice"],
                       "Volume": 1, "Direction": direction, "Offset": offset, "HedgeFlag": "1",
                       "_signal_quote": q})

    got, finished = read_quotes(o, act)
    assert finished and len(got) == total
    path = folder / "backtest_result.csv"
    assert wait_for(path.exists)
    return path.read_bytes(), got[-1]


def test_the_same_run_gives_the_same_results_every_time(make_bt, tmp_path):
    frames = recorded_ticks()
    runs = [scripted_run(make_bt, frames, tmp_path / f"run{i}") for i in range(10)]
    first, last_quote = runs[0]
    assert all(data == first for data, _ in runs)
    table = pl.read_csv(first, try_parse_dates=True)
    at = last_quote["ctp_datetime"]
    last_fill = table.filter((pl.col("ctp_datetime") == at) & (pl.col("CombOffsetFlag") == "Open"))
    assert last_fill.height == 1 and last_fill["InstrumentID"][0] == last_quote["InstrumentID"]


def test_order_file_is_written_once_the_replay_ends(make_bt, owner, tmp_path):
    quote_dfs, recorded = steps()
    s = make_bt(driver(quote_dfs=quote_dfs, result_file=tmp_path), quote_queue=wc.ThreadChan())
    order_file = tmp_path / "logs" / "" / "" / "order.csv"
    written_during = []

    def act(q, n):
        if n in (2, 3):  # two fills: each asks the CSV writer for order.csv
            owner.req.put({"reqfuncname": "insert_order", "ReqID": n, "InstrumentID": "rb2405",
                           "ExchangeID": "SHFE", "LimitPrice": q["LastPrice"], "Volume": 1,
                           "Direction": "Buy", "Offset": "Open", "HedgeFlag": "1", "_signal_quote": q})
        elif n > 3:
            written_during.append(order_file.exists())

    got, finished = read_quotes(owner, act)
    assert finished and len(got) == len(recorded)
    assert not any(written_during)  # held back while the replay ran: no rewrite per fill
    assert wait_for(lambda: order_file.exists() and pl.read_csv(order_file).height == 2)
    assert pl.read_csv(order_file)["order_id"].to_list() == list(s._OrderDict)
