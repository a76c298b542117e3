"""A row that fails while the run handles it, whoever handles it, ends the run the one way: the
reason (the error, named) to the owner, the results of what ran written and marked incomplete,
backtestfinished on the owner's quote channel, every session thread ended."""
import json

import polars as pl
import pytest

from tarvesk import weftchannel as wc
from tarvesk.backtest import BackTest

from helpers import AwaitablePut, drain
from session_kit import wait_until

INFOS = {"a1": {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 1.0,
                "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 2.0}}
ROWS = 12


def ticks(tmp_path):
    rows = [{"InstrumentID": "a1", "TradingDay": f"202403{11 + k // 4}", "ActionDay": f"202403{11 + k // 4}",
             "UpdateTime": f"09:00:0{k % 4}", "UpdateMillisec": 0, "LastPrice": 100.0 + k,
             "Volume": k + 1, "Turnover": 1000.0 * (k + 1), "UpperLimitPrice": 200.0,
             "LowerLimitPrice": 50.0, "PreSettlementPrice": 100.0, "BidPrice1": 99.0 + k,
             "BidVolume1": 3, "AskPrice1": 101.0 + k, "AskVolume1": 4} for k in range(ROWS)]
    pl.DataFrame(rows).write_csv(tmp_path / "q.csv")
    return tmp_path / "q.csv"


# The session's quote channel: a ThreadChan, whose rows the replay (or the owner's get) handles
# itself, or a ProcessChan, whose rows the session's quote worker thread handles.
@pytest.mark.parametrize("session_chan", [wc.ThreadChan, wc.ProcessChan])
# The quote after which the strategy breaks the instrument's entry; 0: the user edits the driver's
# entry after its checks, before the session copies it, and the first row fails.
@pytest.mark.parametrize("break_at", [0, 3])
def test_a_row_that_fails_mid_run_ends_the_run_one_way(make_bt, owner, tmp_path, capsys, session_chan, break_at):
    out = tmp_path / "out"
    bt = BackTest(ticks(tmp_path), INFOS, balance=100_000.0, result_file=out)
    if break_at == 0:
        bt.symbol_infos["a1"]["VolumeMultiple"] = "ten"
    s = make_bt(bt, quote_queue=session_chan())
    got, finished = [], False
    while not finished:
        item = owner.quote.get(timeout=30)
        finished = "backtestfinished" in item
        if not finished:
            got.append(item["quote"])
        if break_at and len(got) == break_at:
            # The strategy writes a text into the entry get_symbol_info hands it: the rows after
            # this one cannot be marked.
            s.get_symbol_info("a1")["VolumeMultiple"] = "ten"
    assert break_at <= len(got) < ROWS

    told = []
    while not owner.ans.empty():
        x = owner.ans.get_nowait()
        if isinstance(x, str) and x.startswith("回测中止:"):
            told.append(x)
    # The error, and the row it came from.
    when = "2024-03-11 09:00:00" if break_at == 0 else f"2024-03-11 09:00:0{break_at}"
    assert len(told) == 1 and told[0].startswith("回测中止:Exception in thread ")
    assert f"TypeError: a number is needed, not str\n回测行情处理失败: 合约 a1, 时间 {when}" in told[0]
    reason = told[0][len("回测中止:"):]

    threads = (s.newquote, s.testquote, s.reqoperation, s.savedata, s.sendrsp, s.sendreqqry)
    assert wait_until(lambda: not any(t.is_alive() for t in threads), 20)
    metrics = json.loads((out / "backtest_metrics.json").read_text(encoding="utf-8"))
    assert metrics["回测完成"] is False and metrics["未完成原因"] == reason
    table = pl.read_csv(out / "backtest_result.csv")
    assert table["CombOffsetFlag"][-1] == "Incomplete"
    if got:
        assert metrics["回放至"] == table["ctp_datetime"][-1][:19].replace("T", " ")
    else:
        # Nothing replayed: the table closes at the start with the opening balance.
        assert metrics["回放至"] is None and table.height == 1
        assert table["ctp_datetime"][0][:19] == "2024-03-11T00:00:00" and table["Balance"][0] == 100_000.0
    assert f"回测结果(未完成,{reason}):" in capsys.readouterr().out


def test_a_run_over_empty_sides_and_sizes_goes_to_its_end(make_bt, owner, tmp_path):
    """Empty (or NaN) best prices, sizes and volume are allowed: they reach the strategy as
    recorded, the quote's AveragePrice is NaN, and orders fill against the last price."""
    path = ticks(tmp_path)
    rows = pl.read_csv(path, schema_overrides={"TradingDay": pl.String, "ActionDay": pl.String})
    empty = pl.int_range(0, ROWS).is_between(2, 5)
    rows = rows.with_columns(*(pl.when(empty).then(None).otherwise(pl.col(c)).alias(c)
                               for c in ("BidPrice1", "BidVolume1", "Volume")),
                             pl.when(empty).then(float("nan")).otherwise(pl.col("AskPrice1")).alias("AskPrice1"))
    rows.write_parquet(tmp_path / "q.parquet")
    out = tmp_path / "out"
    s = make_bt(BackTest(tmp_path / "q.parquet", INFOS, balance=100_000.0, result_file=out),
                quote_queue=wc.ThreadChan())
    got = []
    while "backtestfinished" not in (item := owner.quote.get(timeout=30)):
        q = item["quote"]
        got.append(q)
        if len(got) in (3, 4):  # on rows without a bid, an ask or a volume
            owner.req.put({"reqfuncname": "insert_order", "ReqID": len(got), "InstrumentID": "a1",
                           "ExchangeID": "SHFE", "LimitPrice": q["LastPrice"], "Volume": 1,
                           "Direction": "Buy" if len(got) == 3 else "Sell",
                           "Offset": "Open" if len(got) == 3 else "CloseToday", "_signal_quote": q})
    assert len(got) == ROWS
    assert got[3]["BidPrice1"] is None and got[3]["Volume"] is None
    assert got[3]["AskPrice1"] != got[3]["AskPrice1"] and got[3]["AveragePrice"] != got[3]["AveragePrice"]
    assert wait_until(lambda: not s.testquote.is_alive(), 20)
    metrics = json.loads((out / "backtest_metrics.json").read_text(encoding="utf-8"))
    assert metrics["回测完成"] is True
    table = pl.read_csv(out / "backtest_result.csv")
    fills = table.filter(pl.col("Direction").is_in(["Buy", "Sell"]))
    assert fills["CombOffsetFlag"].to_list() == ["Open", "CloseToday"] and table["Commission"][-1] == 4.0


# Handled on the replay thread (the session's ThreadChan) or by the quote worker (a ProcessChan).
@pytest.mark.parametrize("session_chan", [wc.ThreadChan, wc.ProcessChan])
def test_an_owner_quote_channel_whose_put_returns_a_coroutine_ends_the_run_one_way(
        make_bt, owner, tmp_path, session_chan):
    # The strategy's quote channel wraps an asyncio.Queue in a plain put: nothing pushed there
    # could arrive, so the run cannot go on; it ends with the channel named, never in silence.
    quotes = AwaitablePut()
    out = tmp_path / "out"
    bt = BackTest(ticks(tmp_path), INFOS, balance=100_000.0, result_file=out)
    s = make_bt(bt, quote_queue=session_chan(), Notify=dict(owner.notify(), quote_queue=quotes))
    threads = (s.newquote, s.testquote, s.reqoperation, s.savedata, s.sendrsp, s.sendreqqry)
    assert wait_until(lambda: not any(t.is_alive() for t in threads), 30)
    told = [x for x in drain(owner.ans) if isinstance(x, str) and x.startswith("回测中止:")]
    assert len(told) == 1, told
    assert "TypeError: Notify['quote_queue'] 的 put() 返回了可等待对象(coroutine)" in told[0]
    metrics = json.loads((out / "backtest_metrics.json").read_text(encoding="utf-8"))
    assert metrics["回测完成"] is False and metrics["未完成原因"] == told[0][len("回测中止:"):]
    assert quotes.all_closed()
