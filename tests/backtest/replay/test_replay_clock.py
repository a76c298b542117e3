"""The replay clock: lockstep release with fillers, progress and end lines, the end message, and
the results: the 18-column table, the summary, backtest_result.csv and the report."""
import datetime as dt
import math
import time

import polars as pl
import pytest

from tarvesk import weftchannel as wc
from tarvesk.libs import vantrel

from backtest_kit import driver
from session_kit import drain, wait_until
from replay_kit import quote

COLUMNS = ["ctp_datetime", "TradingDay", "InstrumentID", "Direction", "CombOffsetFlag",
           "LimitPrice", "VolumeTraded", "win", "profit", "PreBalance", "Balance", "Available",
           "PositionProfit", "float_profit", "CloseProfit", "CurrMargin", "Commission", "risk_ratio"]
FILLER = {"InstrumentID": ""}


def row(iid, last, day, minute):
    return quote(iid, last, day=day, at=dt.datetime(2024, 3, int(day[-2:]), 9, minute), volume=minute + 1)


def take_all(owner, timeout=5):
    """The owner's quote pushes up to the end message, taken one at a time as a strategy would."""
    got = []
    while True:
        item = owner.quote.get(timeout=timeout)
        if "backtestfinished" in item:
            return got
        got.append(item["quote"])


def test_lockstep_releases_one_row_at_a_time_fillers_included(make_bt, owner):
    rb = [row("rb2405", 3720.0, "20240305", 0), FILLER, row("rb2405", 3722.0, "20240305", 2)]
    m = [FILLER, row("m2405", 3100.0, "20240305", 1), row("m2405", 3101.0, "20240305", 2)]
    s = make_bt(driver(quote_dfs=[rb, m]), quote_queue=wc.ThreadChan())
    assert wait_until(lambda: not owner.quote.empty(), 5)
    time.sleep(0.2)
    # While the strategy has not taken its quote, nothing more is released.
    assert s._quote_queue.empty() and len(s._Quote) == 1 and len(s._result_data) == 2
    first = owner.quote.get(timeout=5)
    rest = take_all(owner)
    assert [(q["InstrumentID"], q["LastPrice"]) for q in [first["quote"]] + rest] == [
        ("rb2405", 3720.0), ("m2405", 3100.0), ("rb2405", 3722.0), ("m2405", 3101.0)]


def test_the_same_channel_twice_is_refused(owner, tmp_path):
    with pytest.raises(ValueError, match="same channel"):
        vantrel.TraderBackTestApi("", "", "", driver(), Notify=owner.notify(), quote_queue=owner.quote,
                                  flowfile=str(tmp_path))


@pytest.mark.parametrize("steps, first", [(3, "33.33"), (50, "2.00"), (1, "100.00")])
def test_progress_and_end_lines(make_bt, owner, capsys, steps, first):
    rows = [row("rb2405", 3720.0 + i, "20240305", i % 60) for i in range(steps)]
    make_bt(driver(quote_dfs=[rows, [FILLER] * steps]), quote_queue=wc.ThreadChan())
    take_all(owner)
    out = capsys.readouterr().out
    assert out.count("\r回测行情发送进度:") <= steps
    # Two decimals, no float noise (the first step always shows), and the line ended before the
    # next print.
    assert f"\r回测行情发送进度:{first}%" in out
    assert f"\r回测行情发送进度:100.00%\n回测行情发送完毕,数据总量:{steps * 2},用时:" in out
    assert out.split("用时:")[1].split("分钟\n")[0].replace("e-", "").replace(".", "").isdigit()


def test_a_row_source_that_stops_short_of_the_steps_ends_the_run_incomplete(make_bt, owner, capsys):
    """The end of the data is its count of steps: rows that run out before it are a failure of the
    run, and nothing claims the steps that were never replayed."""
    rows = [row("rb2405", 3720.0 + i, "20240305", i) for i in range(29)]
    drv = driver(quote_dfs=[rows, [FILLER] * 29])
    drv.union_time.height = 50
    s = make_bt(drv, quote_queue=wc.ThreadChan())
    assert len(take_all(owner)) == 29
    told = [x for x in drain(owner.ans) if isinstance(x, str) and x.startswith("回测中止:")]
    assert len(told) == 1 and told[0].startswith(f"回测中止:Exception in thread {s.testquote.name}:")
    assert "RuntimeError: 回测行情在第 29 步后提前结束(共 50 步)" in told[0]
    out = capsys.readouterr().out
    assert "回测结果(未完成,Exception in thread " in out and "回测行情发送完毕" not in out


def fills(s, rows):
    """Appends fill rows as order entry does: the account's copy with the order's keys over it."""
    for r in rows:
        base = dict(s._result_data[0])
        base.update(r)
        s._result_data.append(base)


def test_results_of_a_run_table_summary_csv_and_report(make_bt, owner, tmp_path, capsys):
    out = tmp_path / "out"
    out.mkdir()
    days = ["20240305", "20240306", "20240307"]
    rb = [row("rb2405", 3720.0 + i, d, i) for i, d in enumerate(days)]
    drv = driver(quote_dfs=[rb], balance=100.0, result_file=out, start_datetime=dt.datetime(2024, 3, 1),
                 end_datetime=dt.datetime(2024, 3, 31, 6), metrics={"胜率": 0.5, "夏普比率": 1.25})
    s = make_bt(drv, quote_queue=wc.ThreadChan())
    owner.quote.get(timeout=5)  # the first quote; the replay waits for us now
    at = dt.datetime(2024, 3, 5, 10)
    s._AccountDict["CloseProfit"] = 5.0  # what the closes below realised
    fills(s, [
        dict(ctp_datetime=at, TradingDay="20240305", InstrumentID="rb2405", Direction="Buy",
             CombOffsetFlag="Open", LimitPrice=3720.0, VolumeTraded=1, win=None, profit=0.0, Commission=1.0),
        dict(ctp_datetime=at, TradingDay="20240305", InstrumentID="rb2405", Direction="Sell",
             CombOffsetFlag="Close", LimitPrice=3750.0, VolumeTraded=1, win=1, profit=300.0, Commission=2.0),
        dict(ctp_datetime=at, TradingDay="20240305", InstrumentID="rb2405", Direction="Sell",
             CombOffsetFlag="CloseToday", LimitPrice=3750.0, VolumeTraded=1, win=1, profit=300.0, Commission=3.0),
        dict(ctp_datetime=at, TradingDay="20240305", InstrumentID="rb2405", Direction="Buy",
             CombOffsetFlag="Close", LimitPrice=3700.0, VolumeTraded=1, win=-1, profit=-100.0, Commission=2.5),
        dict(ctp_datetime=dt.datetime(2024, 2, 1), TradingDay="20240201", win=1, profit=1e9),  # before the start
    ])
    take_all(owner)
    assert wait_until(lambda: (out / "backtest_result.csv").exists(), 5)
    assert wait_until(lambda: any(c[0] == "finish_backtest" for c in drv.calls), 5)
    table = pl.read_csv(out / "backtest_result.csv")
    # 3 day rows, 4 fills in the span, and the closing row at the last quote's time.
    assert table.columns == COLUMNS and table.height == 3 + 4 + 1
    assert table["TradingDay"].to_list() == [20240305] * 5 + [20240306, 20240307, 20240307]
    assert table["Balance"][-1] == 105.0 and table["ctp_datetime"][-1] == table["ctp_datetime"][-2]
    # This run's report: a session an earlier test left may print its own meanwhile.
    reports = capsys.readouterr().out.split("回测结果:\n")[1:]
    report = next((r for r in reports if r.startswith("{'期初权益': 100.0,")), reports)
    assert report == (
        "{'期初权益': 100.0, '期末权益': 105.0, '利润总额': 5.0, '手续费总额': 3.0, "
        "'平均年化收益率': 0.6083333333333333, '胜率': 0.5, '盈亏比': 3.0, '风险度均值': 0.0, "
        "'开仓次数': 1, '平仓次数': 3, '夏普比率': 1.25}\n")
    calls = [c[0] for c in drv.calls]
    assert calls == ["calculate_risk_metrics", "push_draw_data", "finish_backtest"]
    assert drv.data_dfs == []


@pytest.mark.parametrize("closes, win_rate, ratio", [
    ([], 0, "nan"), ([1, 1], 1.0, "nan"), ([-1], 0.0, "0.0")])
def test_summary_fallbacks(make_bt, owner, tmp_path, capsys, closes, win_rate, ratio):
    rb = [row("rb2405", 3720.0, "20240305", 0)]
    drv = driver(quote_dfs=[rb], result_file=tmp_path)
    s = make_bt(drv, quote_queue=wc.ThreadChan())
    owner.quote.get(timeout=5)
    fills(s, [dict(ctp_datetime=dt.datetime(2024, 3, 5, 10), CombOffsetFlag="Close", win=w,
                   profit=100.0 * w) for w in closes])
    take_all(owner)
    assert wait_until(lambda: any(c[0] == "finish_backtest" for c in drv.calls), 5)
    assert f"'胜率': {win_rate!r}, '盈亏比': {ratio}," in capsys.readouterr().out


def test_a_run_shorter_than_a_day_still_writes_its_results(make_bt, owner, tmp_path, capsys):
    rb = [row("rb2405", 3720.0, "20240305", 0), row("rb2405", 3721.0, "20240305", 1)]
    drv = driver(quote_dfs=[rb], result_file=tmp_path, start_datetime=dt.datetime(2024, 3, 5, 9),
                 end_datetime=dt.datetime(2024, 3, 5, 15))
    make_bt(drv, quote_queue=wc.ThreadChan())
    take_all(owner)
    assert wait_until(lambda: any(c[0] == "finish_backtest" for c in drv.calls), 5)
    assert pl.read_csv(tmp_path / "backtest_result.csv").height == 2  # the day's row, the closing row
    assert "'平均年化收益率': nan" in capsys.readouterr().out


def test_nothing_to_replay_ends_after_the_end_marker(make_bt, owner, capsys):
    drv = driver()
    make_bt(drv, quote_queue=wc.ThreadChan())
    assert take_all(owner) == []
    assert wait_until(lambda: drv.calls, 5)
    time.sleep(0.1)
    assert drv.calls == [("push_draw_data", (None, None, None, None), {})]
    out = capsys.readouterr().out
    assert "回测行情发送完毕,数据总量:0,用时:" in out and "回测结果" not in out and "进度" not in out


def test_the_table_waits_for_the_strategy_to_drain_the_last_step(make_bt, owner, tmp_path):
    rb = [row("rb2405", 3720.0, "20240305", 0), row("rb2405", 3721.0, "20240306", 1)]
    drv = driver(quote_dfs=[rb], result_file=tmp_path)
    make_bt(drv, quote_queue=wc.ThreadChan())
    owner.quote.get(timeout=5)
    owner.quote.get(timeout=5)  # the last quote: the strategy is still at it
    time.sleep(0.2)
    assert not (tmp_path / "backtest_result.csv").exists()
    assert "backtestfinished" in owner.quote.get(timeout=5)
    assert wait_until(lambda: any(c[0] == "finish_backtest" for c in drv.calls), 5)
    assert pl.read_csv(tmp_path / "backtest_result.csv")["TradingDay"].to_list() == [20240305, 20240306,
                                                                                      20240306]


def test_an_owner_channel_that_cannot_signal_is_polled(make_bt, owner):
    import queue

    polled = queue.Queue()  # has empty() but no wait_empty(), like a channel between processes
    rb = [row("rb2405", 3720.0 + i, "20240305", i) for i in range(3)]
    make_bt(driver(quote_dfs=[rb]), quote_queue=wc.ThreadChan(),
            Notify={"ans_queue": owner.ans, "rtn_queue": owner.rtn, "quote_queue": polled})
    assert wait_until(lambda: not polled.empty(), 5)
    time.sleep(0.1)
    assert polled.qsize() == 1  # still one at a time
    got = [polled.get(timeout=5) for _ in range(4)]
    assert [g["quote"]["LastPrice"] for g in got[:3]] == [3720.0, 3721.0, 3722.0]
    assert "backtestfinished" in got[3]
