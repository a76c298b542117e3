"""The back-test driver: loading, alignment on one time axis, checks, risk figures and drawing."""
import datetime as dt
import json
import math
import pathlib

import polars as pl
import pytest

from tarvesk.backtest import BackTest, BackTestInputError, BackTestInputWarning

DATA = pathlib.Path(__file__).resolve().parents[2] / "data" / "backtest"
RATES = {"OpenRatioByMoney": 0.1, "OpenRatioByVolume": 2.0}
INFOS = {
    "a1": {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 1.0, **RATES},
    "b1": {"ExchangeID": "DCE", "VolumeMultiple": 5, "PriceTick": 0.5, **RATES},
}


def tick(iid, when, price, day="20240305", **extra):
    row = {"InstrumentID": iid, "TradingDay": day, "UpdateTime": when[9:], "ActionDay": when[:8],
           "UpdateMillisec": 0, "LastPrice": price, "Volume": 1, "Turnover": price * 10.0,
           "UpperLimitPrice": 200.0, "LowerLimitPrice": 50.0, "PreSettlementPrice": 100.0,
           "BidPrice1": price - 1, "BidVolume1": 3, "AskPrice1": price + 1, "AskVolume1": 4}
    row.update(extra)
    return row


@pytest.fixture
def two(tmp_path):
    """a1 quotes at 09:00:00 and 09:00:02, b1 at 09:00:01 and 09:00:02, one CSV and one Parquet."""
    pl.DataFrame([tick("a1", "20240305 09:00:00", 100.0), tick("a1", "20240305 09:00:02", 101.0)]) \
        .write_csv(tmp_path / "a1.csv")
    pl.DataFrame([tick("b1", "20240305 09:00:01", 80.0), tick("b1", "20240305 09:00:02", 80.5)]) \
        .write_parquet(tmp_path / "b1.parquet")
    return BackTest([tmp_path / "a1.csv", tmp_path / "b1.parquet"], INFOS, balance=1000.0,
                    result_file=tmp_path / "out")


def test_alignment_puts_fillers_where_an_instrument_has_no_quote(two):
    assert two.union_time.height == 3
    assert two.union_time["datetime"].to_list() == [
        dt.datetime(2024, 3, 5, 9, 0, s) for s in (0, 1, 2)]
    ids = [[row["InstrumentID"] for row in rows] for rows in two.quote_dfs]
    assert ids == [["a1", "", "a1"], ["", "b1", "b1"]]
    assert [r["LastPrice"] for r in two.quote_dfs[0]] == [100.0, None, 101.0]
    assert all(r["datetime"] == t for rows in two.quote_dfs
               for r, t in zip(rows, two.union_time["datetime"]))
    # Every instrument's list is as long as the axis, so the replay walks every step.
    assert len(list(zip(*two.quote_dfs))) == two.union_time.height
    assert [d["InstrumentID"][0] for d in two.data_dfs] == ["a1", "b1"]
    assert (two.start_datetime, two.end_datetime) == (dt.datetime(2024, 3, 5), dt.datetime(2024, 3, 6))
    assert pathlib.Path(two.result_file).is_dir()


@pytest.mark.parametrize("size", [1, 2, 512])
def test_column_slices_make_the_rows_iteration_makes(two, monkeypatch, size):
    """A reader that makes the rows itself from column slices gets the same rows, with the same
    keys, order and kinds of value, across the ends of slices; fillers are the steps without a row."""
    monkeypatch.setattr(type(two.quote_dfs[0]), "SLICE", size)
    for rows in two.quote_dfs:
        made = []
        for present, values in rows._slices():
            at = iter(range(len(values[0]) if values else 0))
            made += [dict(zip(rows.columns, (v[k] for v in values))) if here else None
                     for here, k in ((here, next(at) if here else None) for here in present)]
        expected = [r if r["InstrumentID"] else None for r in rows]
        assert made == expected
        for m, e in zip(made, expected):
            assert m is None or [(k, type(v)) for k, v in m.items()] == [(k, type(v)) for k, v in e.items()]


@pytest.mark.parametrize("values, shared", [
    (["rb2405"] * 5, True),
    ([3980.0] * 5, True),
    ([5] * 5, True),
    ([3980.0, 3980.0, float("nan"), 3980.0, 3980.0], False),
    ([0.0, -0.0, 0.0, 0.0, 0.0], False),
    ([-0.0] * 5, False),
    ([7, 7, None, 7, 7], False),
    ([None] * 5, False),
    ([1.0, 1.0, 1.0, 1.0, 2.0], False),
], ids=["text", "float", "int", "a NaN among them", "-0.0 among them", "all -0.0", "a null among them",
        "all null", "the last differs"])
def test_a_column_of_one_value_is_one_object_and_every_other_keeps_its_own(monkeypatch, values, shared):
    """Slices repeat one object for a column that holds one value all through; any other column
    gives every row its own value, NaN, the sign of zero and nulls included."""
    from tarvesk.backtest import ReplayRows

    monkeypatch.setattr(ReplayRows, "SLICE", 2)
    times = [dt.datetime(2024, 3, 5, 9, 0, k) for k in range(5)]
    df = pl.DataFrame({"datetime": times, "InstrumentID": ["a1"] * 5, "x": values},
                      strict=False)
    rows = ReplayRows(df, pl.DataFrame({"datetime": times}))
    k = rows.columns.index("x")
    made = [v for _, columns in rows._slices() for v in columns[k]]
    assert [repr(v) for v in made] == [repr(v) for v in df["x"].to_list()]
    assert (len({id(v) for v in made}) == 1) == shared or values[0] is None


def test_ids_and_days_stay_text_and_a_repeated_instant_keeps_its_last_tick(tmp_path):
    rows = [tick("0701", "20240305 09:00:00", 100.0, day="20240305"),
            tick("0701", "20240305 09:00:00", 102.0, day="20240305")]
    pl.DataFrame(rows).write_csv(tmp_path / "q.csv")
    with pytest.warns(BackTestInputWarning, match=r"q\.csv: 合约 0701 有 1 行与同合约另一行时间相同"):
        bt = BackTest(tmp_path / "q.csv", {"0701": INFOS["a1"]}, result_file=tmp_path)
    (row,) = bt.quote_dfs[0]
    assert row["InstrumentID"] == "0701" and row["TradingDay"] == "20240305"
    assert row["LastPrice"] == 102.0


def test_window_keeps_rows_between_start_and_end(tmp_path):
    rows = [tick("a1", f"20240305 09:00:0{s}", 100.0 + s) for s in range(5)]
    bt = BackTest(pl.DataFrame(rows), INFOS, start_datetime="2024-03-05 09:00:01",
                  end_datetime=dt.datetime(2024, 3, 5, 9, 0, 3), result_file=tmp_path)
    assert [r["LastPrice"] for r in bt.quote_dfs[0]] == [101.0, 102.0, 103.0]


def test_sample_data_loads_both_exchanges_with_night_sessions(tmp_path):
    bt = BackTest([DATA / "rb2405.csv", DATA / "m2405.parquet"], DATA / "instruments.csv",
                  result_file=tmp_path)
    assert bt.instruments == ["rb2405", "m2405"]
    assert {bt.symbol_infos[i]["ExchangeID"] for i in bt.instruments} == {"SHFE", "DCE"}
    days = bt.data_dfs[0]["TradingDay"].unique().sort().to_list()
    assert days == ["20240305", "20240306", "20240307"]
    night = bt.data_dfs[0].filter(pl.col("TradingDay") == "20240306")["datetime"].min()
    assert night == dt.datetime(2024, 3, 5, 21, 0, night.second, night.microsecond)
    for df in bt.data_dfs:
        assert (df["LastPrice"] <= df["UpperLimitPrice"]).all()
        assert (df["LastPrice"] >= df["LowerLimitPrice"]).all()
        assert df["datetime"].is_sorted()


def _bad(tmp_path, case):
    good = pl.DataFrame([tick("a1", "20240305 09:00:00", 100.0)])
    if case == "missing file":
        return dict(quotes=tmp_path / "nope.csv", symbol_infos=INFOS), FileNotFoundError, "nope.csv"
    if case == "missing column":
        return dict(quotes=good.drop("LastPrice", "Turnover"), symbol_infos=INFOS), \
            BackTestInputError, "LastPrice, Turnover"
    if case == "no time":
        return dict(quotes=good.drop("ActionDay"), symbol_infos=INFOS), BackTestInputError, "ActionDay"
    if case == "unknown instrument":
        return dict(quotes=good, symbol_infos={"b1": INFOS["b1"]}), BackTestInputError, "a1"
    if case == "option without rates":
        infos = dict(INFOS, o1={"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 0.5,
                                "OptionsType": "1", "OpenRatioByMoney": 0.0})
        return dict(quotes=good, symbol_infos=infos), BackTestInputError, "FixedMargin"
    if case == "instrument without multiplier":
        return dict(quotes=good, symbol_infos={"a1": {"ExchangeID": "SHFE", "PriceTick": 1.0}}), \
            BackTestInputError, "VolumeMultiple"
    if case == "start not before end":
        return dict(quotes=good, symbol_infos=INFOS, start_datetime="2024-03-06",
                    end_datetime="2024-03-05"), BackTestInputError, "早于"
    if case == "no rows in window":
        return dict(quotes=good, symbol_infos=INFOS, start_datetime="2024-03-07",
                    end_datetime="2024-03-08"), BackTestInputError, "没有行情"
    if case == "bad balance":
        return dict(quotes=good, symbol_infos=INFOS, balance=0), BackTestInputError, "balance"
    if case == "not csv or parquet":
        (tmp_path / "q.txt").write_text("x")
        return dict(quotes=tmp_path / "q.txt", symbol_infos=INFOS), BackTestInputError, ".parquet"
    raise AssertionError(case)


@pytest.mark.parametrize("case", ["missing file", "missing column", "no time", "unknown instrument",
                                  "option without rates", "instrument without multiplier",
                                  "start not before end", "no rows in window", "bad balance",
                                  "not csv or parquet"])
def test_bad_input_fails_before_anything_starts(tmp_path, case):
    kwargs, error, fragment = _bad(tmp_path, case)
    out = tmp_path / "out"
    with pytest.raises(error, match=fragment.replace(".", r"\.")):
        BackTest(result_file=out, **kwargs)
    assert not out.exists()


def test_instrument_file_leaves_empty_cells_out(tmp_path):
    (tmp_path / "ins.csv").write_text(
        "InstrumentID,ExchangeID,VolumeMultiple,PriceTick,OptionsType,FixedMargin,OpenRatioByMoney,OpenRatioByVolume\n"
        "a1,SHFE,10,1.0,,,0.1,2.0\n")
    bt = BackTest(pl.DataFrame([tick("a1", "20240305 09:00:00", 100.0)]), tmp_path / "ins.csv",
                  result_file=tmp_path)
    assert bt.symbol_infos == {"a1": {"InstrumentID": "a1", "ExchangeID": "SHFE",
                                      "VolumeMultiple": 10, "PriceTick": 1.0, **RATES}}


def result_table(rows):
    """Result rows: (ctp_datetime, TradingDay, Balance)."""
    return pl.DataFrame([{"ctp_datetime": t, "TradingDay": d, "Balance": b} for t, d, b in rows])


def test_risk_metrics_over_a_hand_worked_table(two):
    t = lambda day, h: dt.datetime(2024, 3, day, h)
    datas = result_table([(t(5, 9), "20240305", 1100.0), (t(5, 14), "20240305", 1050.0),
                          (t(6, 9), "20240306", 990.0), (t(7, 9), "20240307", 1210.0)])
    m = two.calculate_risk_metrics(datas)
    assert m["总收益率"] == pytest.approx(0.21)
    assert m["交易天数"] == 3
    assert m["年化收益率"] == pytest.approx(1.21 ** 84 - 1)
    # Peak 1100 at 5 Mar 09:00, trough 990 at 6 Mar 09:00: 110 / 1100.
    assert m["最大回撤"] == pytest.approx(0.1)
    assert (m["最大回撤开始"], m["最大回撤结束"]) == (t(5, 9), t(6, 9))
    # Daily closes 1050, 990, 1210 after 1000: returns 0.05, -0.0571428..., 0.2222...
    r = [0.05, 990 / 1050 - 1, 1210 / 990 - 1]
    mean = sum(r) / 3
    sd = math.sqrt(sum((x - mean) ** 2 for x in r) / 2)
    assert m["夏普比率"] == pytest.approx(mean / sd * math.sqrt(252))


def test_risk_metrics_of_a_flat_run_have_no_drawdown_and_no_sharpe(two):
    datas = result_table([(dt.datetime(2024, 3, 5, 9), "20240305", 1000.0)])
    m = two.calculate_risk_metrics(datas)
    assert (m["总收益率"], m["最大回撤"], m["最大回撤开始"], m["交易天数"]) == (0.0, 0.0, None, 1)
    assert math.isnan(m["夏普比率"])


def test_equity_picture_is_drawn_at_the_end_marker(tmp_path):
    bt = BackTest(pl.DataFrame([tick("a1", "20240305 09:00:00", 100.0)]), INFOS,
                  result_file=tmp_path, draw_line=True)
    for h, bal in ((9, 1_000_000.0), (10, 1_000_500.0), (11, 999_800.0)):
        bt.push_draw_data(current_datetime=dt.datetime(2024, 3, 5, h), current_balance=bal,
                          pre_balance=1_000_000.0, current_risk_ratio=0.1)
    assert not (tmp_path / "backtest_equity.png").exists()
    bt.push_draw_data(None, None, None, None)
    png = (tmp_path / "backtest_equity.png").read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and len(png) > 5000


def test_end_marker_without_drawing_writes_nothing(tmp_path):
    bt = BackTest(pl.DataFrame([tick("a1", "20240305 09:00:00", 100.0)]), INFOS,
                  result_file=tmp_path, draw_line=False)
    bt.push_draw_data(None, None, None, None)
    assert list(tmp_path.iterdir()) == []


def test_finish_writes_the_metrics_beside_the_result(two):
    datas = result_table([(dt.datetime(2024, 3, 5, 9), "20240305", 1100.0)])
    path = two.finish_backtest(datas)
    assert pathlib.Path(path).parent == pathlib.Path(two.result_file)
    saved = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))
    assert saved["总收益率"] == pytest.approx(0.1) and saved["交易天数"] == 1
