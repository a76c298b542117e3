"""What a finished back-test reports: the daily rows and the closing row, the summary and the
driver's figures from the same equity, standard JSON, and results that outlive a failed picture or
a failed write."""
import datetime as dt
import importlib.metadata
import json
import math
import re
import time

import polars as pl
import pytest

from tarvesk import weftchannel as wc
from tarvesk.backtest import BackTest

from session_kit import drain, wait_until

# No fee, so equity moves only with the price.
INFOS = {"a1": {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 1.0,
                "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 0.0}}
DAYS = ("20240305", "20240306", "20240307")
NOT_A_FILL = pl.col("Direction").fill_null("") == ""  # day rows and the closing row


def ticks(prices):
    """Three ticks a day over three trading days, at the given prices."""
    rows = []
    for k, price in enumerate(prices):
        day = DAYS[k // 3]
        rows.append({"InstrumentID": "a1", "TradingDay": day, "ActionDay": day,
                     "UpdateTime": f"09:00:0{k % 3}", "UpdateMillisec": 0, "LastPrice": price,
                     "Volume": k + 1, "Turnover": price * 10.0 * (k + 1), "UpperLimitPrice": 200.0,
                     "LowerLimitPrice": 50.0, "PreSettlementPrice": 100.0, "BidPrice1": price - 1,
                     "BidVolume1": 3, "AskPrice1": price + 1, "AskVolume1": 4})
    return pl.DataFrame(rows)


def printed_report(capsys, timeout=10.0):
    """What the run printed, up to its report, which follows the end message."""
    printed, end = "", time.monotonic() + timeout
    while "回测结果:\n" not in printed and time.monotonic() < end:
        printed += capsys.readouterr().out
        time.sleep(0.01)
    return printed + capsys.readouterr().out


def run(make_bt, owner, tmp_path, capsys, prices, buy, **driver_kw):
    """A whole back-test: the strategy buys one lot at the first quote's price when `buy`, then
    takes every quote. Returns the printed summary, the result table and the driver."""
    out = tmp_path / "out"
    bt = BackTest(ticks(prices), INFOS, balance=100_000.0, result_file=out, **driver_kw)
    session = make_bt(bt, quote_queue=wc.ThreadChan())
    first = True
    while True:
        item = owner.quote.get(timeout=10)
        if "backtestfinished" in item:
            break
        q = item["quote"]
        if buy and first:
            owner.req.put({"reqfuncname": "insert_order", "InstrumentID": "a1", "LimitPrice": q["LastPrice"],
                           "Volume": 1, "Direction": "Buy", "Offset": "Open", "ExchangeID": "SHFE",
                           "_signal_quote": q, "ReqID": "buy"})
            while True:  # the answer, skipping the constructor's readiness flag
                answer = owner.ans.get(timeout=10)
                if isinstance(answer, dict) and "buy" in answer:
                    assert isinstance(answer["buy"], dict), answer
                    break
        first = False
    # The replay thread ends once every result file is written (the metrics come after the report).
    session.testquote.join(30)
    assert not session.testquote.is_alive()
    printed = printed_report(capsys)
    text = printed.split("回测结果:\n")[1].split("\n")[0]
    summary = eval(text, {"nan": math.nan, "datetime": dt})  # the report is the dict's text form
    return summary, pl.read_csv(out / "backtest_result.csv"), bt, printed


@pytest.mark.parametrize("prices, buy, profit, drawdown", [
    ([100.0 + k for k in range(9)], True, 80.0, 0.0),            # rising: never falls
    ([108.0 - k for k in range(9)], True, -80.0, 80.0 / 100_000.0),  # falling from the start
    ([100.0] * 9, False, 0.0, 0.0),                                 # flat, no trade
])
def test_driver_figures_agree_with_the_summary(make_bt, owner, tmp_path, capsys, prices, buy, profit,
                                               drawdown):
    summary, table, bt, _ = run(make_bt, owner, tmp_path, capsys, prices, buy)
    assert summary["利润总额"] == pytest.approx(profit)
    assert summary["期末权益"] == table["Balance"][-1] == 100_000.0 + profit
    assert summary["总收益率"] == pytest.approx(summary["利润总额"] / summary["期初权益"])
    assert summary["最大回撤"] == pytest.approx(drawdown)
    # One row per day at its first quote, a fill row, and the closing row at the last quote.
    times = table["ctp_datetime"].to_list()
    assert times == sorted(times) and times[-1] == "2024-03-07T09:00:02.000000"
    assert table["TradingDay"].to_list()[-1] == 20240307
    days = table.filter(NOT_A_FILL)
    assert days.height == 3 + 1
    metrics = json.loads((tmp_path / "out" / "backtest_metrics.json").read_text(encoding="utf-8"),
                         parse_constant=lambda c: pytest.fail(f"not standard JSON: {c}"))
    assert metrics["总收益率"] == pytest.approx(summary["总收益率"])
    if not buy:
        assert metrics["夏普比率"] is None  # no daily return varies: no figure, written as null


def test_a_day_row_is_the_snapshot_after_the_days_first_quote(make_bt, owner, tmp_path, capsys):
    _, table, _, _ = run(make_bt, owner, tmp_path, capsys, [100.0 + k for k in range(9)], True)
    rows = table.filter(NOT_A_FILL).select("ctp_datetime", "Balance").rows()
    # Day 2 opens at 103, day 3 at 106 (bought at 100); the closing row holds 108.
    assert [b for _, b in rows] == [100_000.0, 100_030.0, 100_060.0, 100_080.0]
    assert [t[11:19] for t, _ in rows] == ["09:00:00", "09:00:00", "09:00:00", "09:00:02"]


def test_a_picture_that_cannot_be_drawn_loses_no_result(make_bt, owner, tmp_path, capsys, monkeypatch):
    def broken(self, path):
        raise RuntimeError("no backend")

    monkeypatch.setattr(BackTest, "draw_equity", broken)
    summary, table, bt, printed = run(make_bt, owner, tmp_path, capsys, [100.0 + k for k in range(9)], True,
                                      draw_line=True)
    assert "资金曲线图未能绘制:" in printed and "backtest_equity.png: RuntimeError: no backend" in printed
    assert summary["利润总额"] == 80.0 and table.height > 0
    # The curve's last point is the closing row's.
    assert bt.draw_points[-1]["balance"] == 100_080.0


def test_a_failed_write_at_the_end_says_which_file_and_why(make_bt, owner, tmp_path, capsys):
    out = tmp_path / "out"
    bt = BackTest(ticks([100.0] * 3), INFOS, result_file=out)
    (out / "backtest_result.csv").mkdir()  # the file's place is taken
    make_bt(bt, quote_queue=wc.ThreadChan())
    while "backtestfinished" not in owner.quote.get(timeout=10):
        pass
    printed = printed_report(capsys)
    assert re.search(r"回测结果未能写入: .*backtest_result\.csv: IsADirectoryError: ", printed)
    assert "'利润总额': 0.0" in printed
    # An owner that reads its channels (a sweep) is told too, with the file and the reason.
    told = []
    assert wait_until(lambda: told.extend(x for x in drain(owner.ans) if isinstance(x, str))
                      or any("backtest_result.csv: IsADirectoryError" in x for x in told), 10)
    assert all(x.startswith("回测结果未能写入: ") for x in told)


def test_the_picture_library_is_a_dependency():
    needs = importlib.metadata.requires("tarvesk") or []
    assert any(re.match(r"matplotlib\b", r) and "extra ==" not in r for r in needs)


def test_rows_made_from_column_slices_are_the_rows_the_driver_iterates(make_bt, owner, tmp_path):
    """The replay makes the driver's rows itself from column slices; a driver whose rows are plain
    lists is zipped. Both push the same quotes, in the same order, with the same values."""
    frame = pl.concat([ticks([100.0, 101.0, 102.0, 103.0]),
                       ticks([90.0, 91.0]).with_columns(pl.lit("a2").alias("InstrumentID"))])
    infos = {**INFOS, "a2": INFOS["a1"]}
    pushed = []
    for plain in (False, True):
        bt = BackTest(frame, infos, balance=100_000.0, result_file=tmp_path / f"out{plain}")
        if plain:
            bt.quote_dfs = [list(rows) for rows in bt.quote_dfs]
        make_bt(bt, quote_queue=wc.ThreadChan(), flowfile=str(tmp_path / f"s{plain}"))
        quotes = []
        while "backtestfinished" not in (item := owner.quote.get(timeout=10)):
            quotes.append(item["quote"])
        pushed.append(quotes)
        drain(owner.rtn)
    assert len(pushed[0]) == 6 and pushed[0] == pushed[1]
    assert [[type(v) for v in q.values()] for q in pushed[0]] == [[type(v) for v in q.values()] for q in pushed[1]]


# Whole numbers of each unit since 1970-01-01: before it, at it, and a part below the unit shown.
STAMPS = {"ns": [-1, -1_000, 0, 1_709_629_200_000_001_999, None],
          "us": [-1, -86_400_000_001, 0, 1_709_629_200_000_001, None],
          "ms": [-1, -62_135_596_800_000, 0, 1_709_629_200_001, None]}


@pytest.mark.parametrize("unit,zone", [("ns", None), ("us", None), ("ms", None), ("us", "Asia/Shanghai")])
def test_date_times_the_replay_makes_are_those_polars_gives(make_bt, owner, tmp_path, unit, zone):
    """The replay turns a date-time column's whole numbers into date-times itself: the quotes hold
    what polars gives for the column, before 1970, at the first year and below a microsecond too,
    None for a null; a column with a time zone is left to polars."""
    # A date-time column of the file's own (ctp_datetime is the driver's, made from each row's time).
    stamps = pl.Series("RecordedAt", STAMPS[unit], pl.Int64).cast(pl.Datetime(unit)).dt.replace_time_zone(zone)
    frame = ticks([100.0, 101.0, 102.0, 103.0, 104.0]).with_columns(stamps)
    bt = BackTest(frame, INFOS, balance=100_000.0, result_file=tmp_path / "out")
    make_bt(bt, quote_queue=wc.ThreadChan())
    pushed = []
    while "backtestfinished" not in (item := owner.quote.get(timeout=10)):
        pushed.append(item["quote"]["RecordedAt"])
    drain(owner.rtn)
    expected = stamps.to_list()
    assert pushed == expected and [type(v) for v in pushed] == [type(v) for v in expected]
    assert [v.tzinfo if v else None for v in pushed] == [v.tzinfo if v else None for v in expected]


def test_get_quote_answers_an_unsubscribed_instrument_with_the_row_released_last(make_bt, owner, tmp_path):
    """A row read from column slices is made for get_quote only when asked for: the answer for an
    unsubscribed instrument holds the values of the row the replay released last for it."""
    bt = BackTest(ticks([100.0, 101.0, 102.0]), INFOS, balance=100_000.0, result_file=tmp_path / "out")
    s = make_bt(bt, quote_queue=wc.ThreadChan())
    answers = []
    while "backtestfinished" not in (item := owner.quote.get(timeout=10)):
        q = item["quote"]
        s._UnsubQuote.add("a1")
        snap = s.get_quote({"InstrumentID": "a1"})
        s._UnsubQuote.discard("a1")
        answers.append(snap is not q and all(snap[k] == q[k] for k in bt.quote_dfs[0].columns))
    drain(owner.rtn)
    assert answers == [True, True, True]


def test_the_lockstep_channels_are_marked_while_the_replay_runs(make_bt, owner, tmp_path):
    """The replay's own channels spin through a fill only while it runs; afterwards they are
    ordinary channels again, and channels outside the lockstep are never marked."""
    assert wc.ThreadChan()._lockstep is False
    session_quotes = wc.ThreadChan()
    bt = BackTest(ticks([100.0, 101.0, 102.0]), INFOS, balance=100_000.0, result_file=tmp_path / "out")
    s = make_bt(bt, quote_queue=session_quotes)
    marked = []
    while "backtestfinished" not in (item := owner.quote.get(timeout=10)):
        marked.append((session_quotes._lockstep, owner.quote._lockstep, owner.req._lockstep,
                       owner.rtn._lockstep))
    assert marked and all(m == (True, True, True, False) for m in marked)
    assert wait_until(lambda: not (session_quotes._lockstep or owner.quote._lockstep
                                   or owner.req._lockstep), 10)


def test_every_row_keeps_the_balance_identity_and_a_running_commission(make_bt, owner, tmp_path):
    """Day rows, fill rows and the closing row alike: Balance = PreBalance + PositionProfit +
    CloseProfit - Commission, Commission never falls, and only a fill row has a LimitPrice."""
    infos = {"a1": dict(INFOS["a1"], OpenRatioByVolume=2.5)}
    prices = [100.0, 103.0, 101.0, 104.0, 99.0, 102.0, 105.0, 100.0, 103.0]
    bt = BackTest(ticks(prices), infos, balance=100_000.0, result_file=tmp_path / "out")
    make_bt(bt, quote_queue=wc.ThreadChan())
    n, opened_on = 0, None
    while "backtestfinished" not in (item := owner.quote.get(timeout=10)):
        q, n = item["quote"], n + 1
        # Open on odd quotes, close on even ones: fills on every day, between the day rows.
        buy = n % 2 == 1
        close = "CloseToday" if q["TradingDay"] == opened_on else "Close"
        opened_on = q["TradingDay"] if buy else None
        owner.req.put({"reqfuncname": "insert_order", "InstrumentID": "a1", "LimitPrice": q["LastPrice"],
                       "Volume": 1, "Direction": "Buy" if buy else "Sell",
                       "Offset": "Open" if buy else close, "ExchangeID": "SHFE",
                       "_signal_quote": q, "ReqID": n})
        while not isinstance(answer := owner.ans.get(timeout=10), dict) or n not in answer:
            pass
        assert isinstance(answer[n], dict), answer
    drain(owner.rtn)
    assert wait_until(lambda: (tmp_path / "out" / "backtest_result.csv").exists(), 10)
    table = pl.read_csv(tmp_path / "out" / "backtest_result.csv")
    fills = table.filter(~NOT_A_FILL)
    assert fills.height == 9 and table.filter(NOT_A_FILL).height == 3 + 1
    for r in table.iter_rows(named=True):
        assert r["Balance"] == pytest.approx(r["PreBalance"] + r["PositionProfit"] + r["CloseProfit"]
                                             - r["Commission"], abs=1e-6), r
        assert (r["LimitPrice"] is None) == (r["Direction"] in (None, "")), r
    commission = table["Commission"].to_list()
    assert commission == sorted(commission) and commission[-1] == pytest.approx(9 * 2.5)
