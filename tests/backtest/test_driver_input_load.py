"""A chain of contracts loads alike whatever its files: one file per contract, or one per contract
and trading day, as CSV or Parquet, gives the same replayed rows and trading sessions, and every
warning or refusal names the file and row that holds the row it is about. A long load shows its
progress as the replay does; a short one prints nothing."""
import datetime as dt
import re
import threading
import warnings

import polars as pl
import pytest

from tarvesk.backtest import BackTest, BackTestInputError, BackTestInputWarning, _input, _sessions

# (id, exchange, the night's last hour (None: no night), how its feed dates a night)
CHAIN = (("rb2405", "SHFE", 1, "true"), ("m2405", "DCE", 23, "trading day"),
         ("MA405", "CZCE", 23, "evening"), ("IF2403", "CFFEX", None, "true"))
INFOS = {iid: {"ExchangeID": exchange, "VolumeMultiple": 10, "PriceTick": 1.0, "OpenRatioByMoney": 0.1,
               "OpenRatioByVolume": 2.0} for iid, exchange, _, _ in CHAIN}
# Monday to Wednesday, Monday's night on Friday evening.
DAYS = (dt.date(2024, 3, 4), dt.date(2024, 3, 5), dt.date(2024, 3, 6))
EVENINGS = (dt.date(2024, 3, 1),) + DAYS[:-1]
DAY_HOURS = {"CFFEX": ((9, 30, 11, 30), (13, 0, 15, 0))}
COMMODITY_HOURS = ((9, 0, 10, 15), (10, 30, 11, 30), (13, 30, 15, 0))
STEP = dt.timedelta(minutes=7)
# A day-session row of m2405 dated the next trading day (replayed as recorded, and warned about),
# and a price of MA405 no quote can have (refused): (instrument, trading day, row of that day).
STRAY = ("m2405", 1, 20)
BAD_PRICE = ("MA405", 2, 33)


def stretch(start, end, trading, action):
    times = pl.datetime_range(start, end, STEP, closed="left", eager=True, time_unit="ms")
    return pl.DataFrame({"t": times}).with_columns(
        pl.lit(f"{trading:%Y%m%d}").alias("TradingDay"),
        (pl.col("t").dt.strftime("%Y%m%d") if action is None else pl.lit(f"{action:%Y%m%d}")).alias("ActionDay"))


def trading_day(exchange, night_until, dating, n, days=DAYS, evenings=EVENINGS):
    trading, evening = days[n], evenings[n]
    parts = []
    if night_until is not None:
        start = dt.datetime.combine(evening, dt.time(21))
        end = start.replace(hour=night_until) if night_until > 21 else \
            dt.datetime.combine(evening + dt.timedelta(days=1), dt.time(night_until))
        night = stretch(start, end, trading, {"true": None, "trading day": trading, "evening": evening}[dating])
        parts.append(night.with_columns(pl.col("ActionDay").alias("TradingDay")) if dating == "evening" else night)
    for h0, m0, h1, m1 in DAY_HOURS.get(exchange, COMMODITY_HOURS):
        parts.append(stretch(dt.datetime.combine(trading, dt.time(h0, m0)),
                             dt.datetime.combine(trading, dt.time(h1, m1)), trading, trading))
    return pl.concat(parts)


def quotes(iid, frame, first_volume):
    k = pl.int_range(pl.len())
    price = 3700.0 + (k * 13 % 17).cast(pl.Float64)
    return frame.select(
        pl.lit(iid).alias("InstrumentID"), "TradingDay", "ActionDay", pl.col("t").dt.strftime("%H:%M:%S").alias("UpdateTime"),
        pl.col("t").dt.millisecond().alias("UpdateMillisec"), price.alias("LastPrice"),
        (k + first_volume).alias("Volume"), (price * 10).alias("Turnover"), pl.lit(4000.0).alias("UpperLimitPrice"),
        pl.lit(3400.0).alias("LowerLimitPrice"), pl.lit(3700.0).alias("PreSettlementPrice"), (price - 1).alias("BidPrice1"),
        pl.lit(5).alias("BidVolume1"), (price + 1).alias("AskPrice1"), pl.lit(4).alias("AskVolume1"))


def chain_days(bad_price=False):
    """Each contract's trading days as frames, the stray row (and the bad price) put in."""
    out = {}
    for iid, exchange, until, dating in CHAIN:
        days = [quotes(iid, trading_day(exchange, until, dating, n), 1 + 1000 * n) for n in range(len(DAYS))]
        for (which, n, row), column, value in ((STRAY, "TradingDay", f"{DAYS[STRAY[1] + 1]:%Y%m%d}"),
                                               (BAD_PRICE if bad_price else (None, 0, 0), "LastPrice", -1.0)):
            if which == iid:
                days[n] = days[n].with_columns(
                    pl.when(pl.int_range(pl.len()) == row).then(pl.lit(value)).otherwise(pl.col(column)).alias(column))
        out[iid] = days
    return out


def write(folder, layout, kind, bad_price=False):
    """The chain's files, and where each contract's trading day n starts: (file, its first row)."""
    folder.mkdir()
    files, at = [], {}
    for iid, days in chain_days(bad_price).items():
        if layout == "a file per contract":
            path, start = folder / f"{iid}.{kind}", 0
            for n, day in enumerate(days):
                at[iid, n] = (str(path), start)
                start += day.height
            frames = [(path, pl.concat(days))]
        else:
            frames = [(folder / f"{iid}_{DAYS[n]:%Y%m%d}.{kind}", day) for n, day in enumerate(days)]
            at.update(((iid, n), (str(path), 0)) for n, (path, _) in enumerate(frames))
        for path, frame in frames:
            frame.write_csv(path) if kind == "csv" else frame.write_parquet(path)
            files.append(str(path))
    return files, at


def where(at, spot):
    """The file and row (from 1) of a row of the chain, as the texts name them."""
    iid, n, row = spot
    path, start = at[iid, n]
    return path, start + row + 1


LAYOUTS = ("a file per contract", "a file per contract and trading day")


def loaded(folder, layout, kind):
    files, at = write(folder, layout, kind)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        bt = BackTest(files, INFOS, result_file=str(folder / "results"))
    said = [str(w.message) for w in caught if issubclass(w.category, BackTestInputWarning)]
    return bt, at, said


@pytest.mark.parametrize("kind", ["csv", "parquet"])
def test_a_chain_loads_alike_in_both_layouts_and_names_the_file_and_row_of_a_stray_row(tmp_path, kind):
    got = {layout: loaded(tmp_path / f"{n}", layout, kind) for n, layout in enumerate(LAYOUTS)}
    (one, _, _), (other, _, _) = got.values()
    assert one.instruments == other.instruments == [iid for iid, *_ in CHAIN]
    assert one.trading_sessions == other.trading_sessions
    assert one.union_time.equals(other.union_time)
    for mine, theirs in zip(one.quote_dfs, other.quote_dfs):
        assert list(mine) == list(theirs)
    for layout, (bt, at, said) in got.items():
        path, row = where(at, STRAY)
        stray = [text for text in said if "日盘行情" in text]
        assert stray == [f"{path}: 合约 m2405 有 1 行日盘行情 (06:00 至 18:00) 的 ActionDay 早于其 TradingDay "
                         f"(第一处在第 {row} 行数据, ActionDay {DAYS[1]:%Y%m%d}, 交易日 {DAYS[2]:%Y%m%d}); 日盘行情的"
                         f"交易日就是它的日期, 这些行的 TradingDay 写错了: 按记录的时间回放, 不移到别处"], layout
        # A night dated in its feed's own way is said once, naming a night's first row in each
        # file (each trading day starts with its night): the first, then the others among its places.
        for iid in ("m2405", "MA405"):
            nights = [found for text in said
                      if (found := re.match(rf"(.*): 合约 {iid} 有 \d+ 行夜盘行情 \(18:00 起\).*\(第一处在第 (\d+) 行,", text))]
            assert len(nights) == 1, (layout, iid, said)
            named = {(nights[0][1], int(nights[0][2]))} | {
                (path, int(row)) for path, row in re.findall(rf"(?:其后: |; )([^;:]+?) 第 (\d+) 行数据 \(合约 {iid}\)",
                                                             nights[0].string)}
            starts = {(path, start + 1) for (contract, _), (path, start) in at.items() if contract == iid}
            assert named <= starts and {path for path, _ in named} == {path for path, _ in starts}, (layout, iid)


@pytest.mark.parametrize("kind", ["csv", "parquet"])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_bad_value_is_refused_naming_its_file_and_row_in_either_layout(tmp_path, layout, kind):
    files, at = write(tmp_path / "chain", layout, kind, bad_price=True)
    path, row = where(at, BAD_PRICE)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", BackTestInputWarning)
        with pytest.raises(BackTestInputError,
                           match=f"^{re.escape(f'{path}: 合约 MA405 第 {row} 行数据的 LastPrice 为 -1.0, 须为有限的正数')}$"):
            BackTest(files, INFOS, result_file=str(tmp_path / "results"))


@pytest.mark.parametrize("after, shown", [(0.0, True), (3600.0, False)])
def test_a_long_load_shows_its_progress_and_a_short_one_prints_nothing(tmp_path, monkeypatch, capsys, after, shown):
    files, _ = write(tmp_path / "chain", LAYOUTS[1], "csv")
    # How long a load may take before it shows its progress: every load is long, or none is.
    monkeypatch.setattr(_input, "_PROGRESS_AFTER", after)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", BackTestInputWarning)
        BackTest(files, INFOS, result_file=str(tmp_path / "results"))
    out = capsys.readouterr().out
    if not shown:
        assert out == ""
        return
    rows = sum(pl.read_csv(f).height for f in files)
    # Redrawn in place from the first file read to the last step, and the line ended once.
    lines = out.split("\r")
    assert lines[0] == "" and out.endswith("\n") and out.count("\n") == 1
    assert lines[1].startswith(f"回测数据加载: 文件 1/{len(files)}, ")
    assert lines[-1].rstrip().startswith(f"回测数据加载: 文件 {len(files)}/{len(files)}, {rows:,} 行, ")


# A long file whose first rows do not show what a column holds: (column, its cells).
LATE_TYPES = {
    "whole prices, then a fraction": ("LastPrice", ["3700"] * 150 + ["3700.5"] * 50),
    "sizes empty, then whole": ("BidVolume1", [None] * 150 + ["3"] * 50),
    "sizes empty throughout": ("BidVolume1", [None] * 200),
}


@pytest.mark.parametrize("case", list(LATE_TYPES))
def test_a_column_whose_first_rows_do_not_show_its_type_is_read_as_all_its_rows_show(tmp_path, case):
    column, cells = LATE_TYPES[case]
    days = pl.concat([trading_day("SHFE", 1, "true", n) for n in range(len(DAYS))])
    frame = quotes("rb2405", days, 1).head(len(cells)).with_columns(pl.Series(column, cells, pl.String))
    frame.write_csv(tmp_path / "rb2405.csv")
    # The same file read with every row looked at, its types kept in Parquet.
    pl.read_csv(tmp_path / "rb2405.csv", infer_schema_length=None,
                schema_overrides={c: pl.String for c in ("TradingDay", "ActionDay")}).write_parquet(tmp_path / "whole.parquet")
    got, whole = (BackTest([str(tmp_path / name)], INFOS, result_file=str(tmp_path / "results")).data_dfs[0]
                  for name in ("rb2405.csv", "whole.parquet"))
    assert got.equals(whole) and got.schema == whole.schema


@pytest.mark.parametrize("missing_at, refused", [(9, "bad price"), (4, "missing file")])
def test_of_several_failing_files_the_first_in_the_list_is_refused(tmp_path, missing_at, refused):
    """Files are read ahead of their checks: whichever fails first in the list is refused, as it
    would be alone."""
    files, at = write(tmp_path / "chain", LAYOUTS[1], "csv", bad_price=True)
    path, row = where(at, BAD_PRICE)
    assert files.index(path) == 8
    files.insert(missing_at, str(tmp_path / "missing.csv"))
    expected = (BackTestInputError, f"{path}: 合约 MA405 第 {row} 行数据的 LastPrice 为 -1.0") if refused == "bad price" \
        else (FileNotFoundError, f"行情文件不存在: {tmp_path / 'missing.csv'}")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", BackTestInputWarning)
        with pytest.raises(expected[0], match=f"^{re.escape(expected[1])}"):
            BackTest(files, INFOS, result_file=str(tmp_path / "results"))


# Two weeks of trading days, each night on the evening of the one before (the first on Friday's).
FORTNIGHT = tuple(dt.date(2024, 3, 4) + dt.timedelta(days=d) for d in range(12) if d % 7 < 5)
FORTNIGHT_EVENINGS = (dt.date(2024, 3, 1),) + FORTNIGHT[:-1]


def test_a_feed_s_own_night_dating_over_many_trading_day_files_is_said_once_with_its_count_and_first_places(tmp_path):
    """A file per contract and trading day of a DCE and a CZCE contract, each night dated as its
    feed dates it: each exchange's form is said once for the load, not once per file."""
    files = {}
    for iid, exchange, until, dating in CHAIN[1:3]:
        for n, day in enumerate(FORTNIGHT):
            path = tmp_path / f"{iid}_{day:%Y%m%d}.csv"
            quotes(iid, trading_day(exchange, until, dating, n, FORTNIGHT, FORTNIGHT_EVENINGS), 1).write_csv(path)
            files.setdefault(iid, []).append(str(path))
    nights = pl.read_csv(files["m2405"][0]).filter(pl.col("UpdateTime") >= "18").height
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        BackTest([f for paths in files.values() for f in paths], INFOS, result_file=str(tmp_path / "results"))
    said = sorted(str(w.message) for w in caught if issubclass(w.category, BackTestInputWarning))
    assert len(said) == 2, said
    for (iid, paths), text in zip(sorted(files.items()), said):
        places = "; ".join(f"{path} 第 1 行数据 (合约 {iid})" for path in paths[1:6])
        assert text.startswith(f"{paths[0]}: 合约 {iid} 有 {nights} 行夜盘行情 (18:00 起)"), text
        assert text.endswith(f" (本次加载中同类情况共 {len(paths)} 处, 共 {len(paths) * nights} 行; 以上为第一处, "
                             f"其后: {places} 等)"), text


def started(load, name, done=None):
    """`load` run on a thread of that name, started; the list returned gets its exception, and
    `done` is set once it ends."""
    errors = []

    def run():
        try:
            load()
        except BaseException as e:  # noqa: BLE001 - the test's own failure, shown by the test
            errors.append(e)
        finally:
            if done is not None:
                done.set()
    thread = threading.Thread(target=run, name=name)
    thread.start()
    return thread, errors


def off_the_clock(iid):
    """Rows of `iid` from 15:30 to 17:30 of each day, outside every bell: its product's hours are said unknown."""
    return quotes(iid, pl.concat([stretch(dt.datetime.combine(d, dt.time(15, 30)), dt.datetime.combine(d, dt.time(17, 30)),
                                          d, None) for d in DAYS]), 1)


def test_two_loads_on_two_threads_each_say_their_own_warnings_and_leave_the_process_s_warning_state(tmp_path,
                                                                                                       monkeypatch):
    """Two BackTests made at once, each of a product quoting off its exchange's clock: the first
    holds in the hours' pass until the second is in it too, and the second until the first has
    ended. Each says its own product's warning, from its own line, and the process's warning
    filters and display are as before."""
    first_in, second_in, first_done = threading.Event(), threading.Event(), threading.Event()
    showing = _sessions._showing_ticks

    def meeting(*args):
        if threading.current_thread().name == "first":
            first_in.set()
            assert second_in.wait(30)
        else:
            second_in.set()
            assert first_done.wait(30)
        return showing(*args)

    monkeypatch.setattr(_sessions, "_showing_ticks", meeting)
    loads = {"rb": lambda: BackTest([off_the_clock("rb2405")], INFOS, result_file=str(tmp_path / "rb")),
             "m": lambda: BackTest([off_the_clock("m2405")], INFOS, result_file=str(tmp_path / "m"))}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        filters, show = list(warnings.filters), (warnings.showwarning, warnings._showwarnmsg_impl)
        first, errors = started(loads["rb"], "first", first_done)
        assert first_in.wait(30)
        second, also = started(loads["m"], "second")
        first.join()
        second.join()
        assert not errors + also, errors + also
        assert warnings.filters == filters and (warnings.showwarning, warnings._showwarnmsg_impl) == show
    said = [w for w in caught if issubclass(w.category, BackTestInputWarning)]
    assert sorted((str(w.message).split(" ")[1], w.lineno) for w in said) == sorted(
        (product, load.__code__.co_firstlineno) for product, load in loads.items()), [str(w.message) for w in said]


class Elsewhere(Warning):
    pass


def test_another_thread_s_warning_during_a_load_is_that_thread_s_under_warnings_as_errors(tmp_path, monkeypatch):
    """While a BackTest is in its hours' pass, another thread warns with warnings as errors: the
    warning raises in that thread, and the BackTest is made."""
    inside, warned = threading.Event(), threading.Event()
    showing = _sessions._showing_ticks

    def held(*args):
        inside.set()
        assert warned.wait(30)
        return showing(*args)

    monkeypatch.setattr(_sessions, "_showing_ticks", held)
    frame = quotes("rb2405", pl.concat([trading_day("SHFE", 1, "true", n) for n in range(len(DAYS))]), 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error", Elsewhere)
        load, errors = started(lambda: BackTest([frame], INFOS, result_file=str(tmp_path / "rb")), "load")
        assert inside.wait(30)
        try:
            with pytest.raises(Elsewhere):
                warnings.warn("said by another thread", Elsewhere)
        finally:
            warned.set()
            load.join()
    assert not errors, errors
