"""Back-test driver: recorded quotes and replay steps for TraderBackTestApi and MdBackTestApi.

``BackTest`` loads recorded depth-market-data rows of one or more instruments from CSV or Parquet
files (or polars DataFrames), aligns them on one time axis and hands the back-test sessions what
they read: ``quote_dfs`` (one row sequence per instrument, a filler row where an instrument has no
quote at a step, its dicts made as the replay reads them), ``union_time``, ``data_dfs``, ``symbol_infos``, ``balance``, ``start_datetime``,
``end_datetime``, ``result_file`` and ``draw_line``. After the replay it computes the risk figures
of the result table, draws the equity picture and writes the metrics file.

Every check runs in the constructor, so bad input fails before a session starts.
"""
from __future__ import annotations

import datetime as _dt
import json
import math
import numbers
import os
import tempfile
import warnings
from collections.abc import Mapping
from pathlib import Path

import polars as pl

__all__ = ["BackTest", "BackTestInputError", "BackTestInputWarning", "ReplayRows", "QUOTE_COLUMNS",
           "OPTION_RATE_FIELDS", "TRADING_DAYS_PER_YEAR"]

# The tick keys the quote worker reads and that a recorded file must carry. Depth levels 2 to 5
# are optional: a row without them takes the quote record's defaults.
QUOTE_COLUMNS = (
    "InstrumentID", "TradingDay", "UpdateTime", "LastPrice", "Volume", "Turnover",
    "UpperLimitPrice", "LowerLimitPrice", "PreSettlementPrice",
    "BidPrice1", "BidVolume1", "AskPrice1", "AskVolume1",
)
# Prices every recorded tick must carry as finite positive numbers: the marking, the limit checks
# and the fills read them.
PRICE_COLUMNS = ("LastPrice", "UpperLimitPrice", "LowerLimitPrice", "PreSettlementPrice")
# The best prices of each side, levels 1 to 5: empty (or NaN) where the side has no order, as at a
# limit; otherwise finite positive numbers. The strategy reads them, and a combination's legs are
# marked by them.
SIDE_PRICE_COLUMNS = tuple(f"{side}Price{k}" for k in range(1, 6) for side in ("Bid", "Ask"))
# Sizes: the day's volume and turnover (their ratio is the quote's AveragePrice) and the size at
# each best price. Empty (or NaN) where the recorder had none: the AveragePrice is then NaN, and the
# strategy gets the size as it stands. Otherwise finite and not negative.
SIZE_COLUMNS = ("Volume", "Turnover") + tuple(f"{side}Volume{k}" for k in range(1, 6)
                                             for side in ("Bid", "Ask"))
# Fields every instrument entry needs, those a future needs (its margin ratio by money and its fee
# per contract), and those an option needs instead: the session reads each of them, and a back-test
# has no broker to ask for a missing one.
INSTRUMENT_FIELDS = ("ExchangeID", "VolumeMultiple", "PriceTick")
# Of those, the ones that size a contract: finite numbers above 0 (a multiple of 0 books no profit,
# a tick of 0 no price check). The rate fields are finite numbers not below 0.
SIZE_FIELDS = ("VolumeMultiple", "PriceTick")
FUTURE_RATE_FIELDS = ("OpenRatioByMoney", "OpenRatioByVolume")
OPTION_RATE_FIELDS = ("FixedMargin", "MiniMargin", "Royalty", "ExchFixedMargin", "ExchMiniMargin",
                      "OpenRatioByMoney", "OpenRatioByVolume", "CloseRatioByMoney",
                      "CloseRatioByVolume", "CloseTodayRatioByMoney", "CloseTodayRatioByVolume",
                      "StrikeRatioByMoney", "StrikeRatioByVolume")
_TEXT_COLUMNS = ("InstrumentID", "TradingDay", "ActionDay", "UpdateTime", "ExchangeID",
                 "ExchangeInstID", "ProductID", "OptionsType", "ProductClass", "ExpireDate",
                 "UnderlyingInstrID", "CreateDate", "OpenDate", "StartDelivDate", "EndDelivDate")
TRADING_DAYS_PER_YEAR = 252
EQUITY_PICTURE = "backtest_equity.png"
METRICS_FILE = "backtest_metrics.json"


class BackTestInputError(ValueError):
    """Input the driver cannot replay; raised before any session starts."""


class BackTestInputWarning(UserWarning):
    """Input the driver replays, but not quite as recorded (said once per instrument)."""


# The CTP API's mark of a field without a value is the largest double, 1.7976931348623157e308; a
# recorder that prints it with six digits writes 1.79769e+308. No price or size comes near either,
# so every number from there up is read as that mark: empty.
_NO_VALUE = 1.7976931348623157e308
_NO_VALUE_FROM = 1.79769e308
# Columns the driver makes itself: a file's own is left out, and its values made anew.
_DRIVER_COLUMNS = ("ctp_datetime",)
_DAY_FORMS = "YYYYMMDD 或 YYYY-MM-DD"
# Hours of a night session's ticks: its evening, and its hours after midnight.
_EVENING_FROM, _NIGHT_UNTIL = 18, 6
# Rows from which the checks' expressions are planned before they run (see _run).
_PLANNED_FROM = 100_000


def _is_option(options_type) -> bool:
    return options_type in ("1", "2", 1, 2)


def _read_quotes(source) -> pl.DataFrame:
    if isinstance(source, pl.DataFrame):
        return source
    path = Path(source)
    if not path.is_file():
        raise FileNotFoundError(f"行情文件不存在: {path}")
    suffix = path.suffix.lower()
    if suffix not in (".parquet", ".csv"):
        raise BackTestInputError(f"行情文件须为 .csv 或 .parquet: {path}")
    if path.stat().st_size == 0:
        raise BackTestInputError(f"{path}: 文件是空的")
    if suffix == ".csv":
        return _read_text_csv(path)
    try:
        return pl.read_parquet(path)
    except pl.exceptions.PolarsError as e:
        raise BackTestInputError(f"{path}: 无法读取: {e}") from e


def _read_text_csv(path: Path) -> pl.DataFrame:
    """A CSV file whose ids, days and times stay text whatever they look like ("20240305",
    "0930"). A file that is not UTF-8, and a blank line or a line of more or fewer fields than the
    header, are refused naming the row."""
    try:
        head = pl.read_csv(path, n_rows=0).columns
        overrides = {c: pl.String for c in _TEXT_COLUMNS if c in head}
        df = pl.read_csv(path, schema_overrides=overrides, infer_schema_length=None)
    except pl.exceptions.PolarsError as e:
        raise _unreadable(path, e) from e
    # A blank or short line reads as a row whose last cell is empty, as does a row that leaves
    # that cell empty: only then are the fields of each line counted.
    if df.height and df.get_column(df.columns[-1]).null_count():
        ragged = _ragged_line(path, df.height)
        if ragged:
            raise BackTestInputError(ragged)
    return df


def _unreadable(path: Path, error: Exception) -> BackTestInputError:
    """Why polars could not read a CSV file, with the row where the reason can be found."""
    data = path.read_bytes()
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as e:
        return BackTestInputError(f"{path}: {_where_in_file(data, e.start)}不是 UTF-8 编码的文本 "
                                  f"(字节 0x{data[e.start]:02x}); 文件须为 UTF-8 编码, "
                                  f"GBK 等编码的文件请先另存为 UTF-8")
    return BackTestInputError(_ragged_line(path, None) or f"{path}: 无法读取: {error}")


def _where_in_file(data: bytes, offset: int, rows: bool = True) -> str:
    """Where a byte is: its row of a file of rows under a header, its line and offset."""
    line = data.count(b"\n", 0, offset) + 1
    what = ("表头 " if line == 1 else f"第 {line - 1} 行数据 ") if rows else ""
    return f"{what}(文件第 {line} 行, 字节偏移 {offset}) "


def _ragged_line(path: Path, rows: int | None) -> str | None:
    """The refusal of the first blank line (or line of blanks), or line of more or fewer fields
    than the header, of a CSV file; None when there is none. Fields are told by the commas outside
    quotes; a file of another number of lines than `rows` + 1 has a quoted field over several
    lines and is not judged by its lines."""
    line = pl.col("line")
    fields = pl.read_csv(path, has_header=False, separator="\x1f", quote_char=None, schema={"line": pl.String}) \
        .select(pl.when(line.str.strip_chars() != "")
                .then(line.str.replace_all('"[^"]*"', "").str.count_matches(",", literal=True) + 1)) \
        .to_series()
    if rows is not None and fields.len() != rows + 1:
        return None
    width, data = fields[0], fields.slice(1)
    bad = (data.is_null() | (data != width)).arg_true()
    if not bad.len():
        return None
    row = bad[0] + 1
    where = f"{path}: 第 {row} 行数据 (文件第 {row + 1} 行) "
    if data[row - 1] is None:
        return f"{where}是空行; 删去它"
    return f"{where}有 {data[row - 1]} 个字段, 表头有 {width} 列"


def _load_symbol_infos(source) -> tuple[dict, dict]:
    """The instrument entries, and for an instrument file of rows the row of each (from 1)."""
    if isinstance(source, Mapping):
        return {str(k): dict(v) for k, v in source.items()}, {}
    path = Path(source)
    if not path.is_file():
        raise FileNotFoundError(f"合约信息文件不存在: {path}")
    if path.suffix.lower() == ".json":
        return _load_json_infos(path), {}
    if path.stat().st_size == 0:
        raise BackTestInputError(f"{path}: 合约信息文件是空的")
    table = _read_text_csv(path)
    if "InstrumentID" not in table.columns:
        raise BackTestInputError(f"{path}: 合约信息文件缺少 InstrumentID 列")
    ids = table.get_column("InstrumentID")
    unnamed = (ids.is_null() | (ids.str.strip_chars() == "")).arg_true()
    if unnamed.len():
        raise BackTestInputError(f"{path}: 第 {unnamed[0] + 1} 行数据没有 InstrumentID")
    # A second row of an id would silently take the place of the first.
    twice = ids.is_duplicated().arg_true()
    if twice.len():
        iid = ids[twice[0]]
        first, second = ((ids == iid).arg_true()[:2] + 1).to_list()
        raise BackTestInputError(f"{path}: 合约 {iid} 有两行, 第 {first} 行数据和第 {second} 行数据; "
                                 f"每个合约只能有一行")
    # An empty cell is a field the instrument does not have.
    rows = table.to_dicts()
    return ({row["InstrumentID"]: {k: v for k, v in row.items() if v is not None} for row in rows},
            {row["InstrumentID"]: k for k, row in enumerate(rows, 1)})


def _load_json_infos(path: Path) -> dict:
    data = path.read_bytes()
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        raise BackTestInputError(f"{path}: {_where_in_file(data, e.start, rows=False)}不是 UTF-8 编码的文本 "
                                 f"(字节 0x{data[e.start]:02x}); 文件须为 UTF-8 编码") from None

    def once(pairs):
        # A key written twice would silently take the place of the first.
        seen = {}
        for k, v in pairs:
            if k in seen:
                raise BackTestInputError(f"{path}: {k!r} 在同一个对象里写了两次; "
                                         f"每个合约、每个字段只能写一次")
            seen[k] = v
        return seen

    try:
        loaded = json.loads(text, object_pairs_hook=once)
    except json.JSONDecodeError as e:
        raise BackTestInputError(f"{path}: 不是 JSON: {e}") from None
    if not isinstance(loaded, dict) or not all(isinstance(v, dict) for v in loaded.values()):
        raise BackTestInputError(f'{path}: 须为 {{"合约代码": {{字段: 值}}}} 形式的 JSON 对象')
    return {str(k): dict(v) for k, v in loaded.items()}


def _shown(value) -> str:
    """A value found in a file, as a refusal shows it."""
    if value is None:
        return "空"
    number = value
    if isinstance(value, str):
        try:
            number = float(value)
        except ValueError:
            return repr(value)
    if isinstance(number, float) and number >= _NO_VALUE_FROM and not math.isinf(number):
        return f"{value!r} (CTP 的无值标记, 即空)"
    return repr(value)


def _instrument_number(value, where: str, field: str, above_zero: bool):
    """A number field of an instrument entry as a number: text that reads as one is taken as it
    (a text cell elsewhere in the file's column makes every cell of it text)."""
    number = value
    if isinstance(value, str):
        text = value.strip()
        try:
            number = int(text) if text.lstrip("+-").isdigit() else float(text)
        except ValueError:
            number = None
    ok = isinstance(number, numbers.Real) and not isinstance(number, bool) and math.isfinite(number) \
        and number < _NO_VALUE_FROM and (number > 0 if above_zero else number >= 0)
    if not ok:
        expected = "大于 0" if above_zero else "不小于 0"
        raise BackTestInputError(f"{where}的 {field} 为 {_shown(value)}, 须为{expected} 的有限数")
    return number


def _combination_legs(iid: str):
    """The two legs of a combination id ("SP a&b": the ids after the last blank, split at its one
    "&"), as the session splits it; None when it does not split into two."""
    legs = iid.rsplit(" ", 1)[-1].split("&")
    return legs if len(legs) == 2 and all(legs) else None


def _as_datetime(value, name: str):
    """The value as a date-time, and whether it was a whole day (a date without a time)."""
    if value is None or isinstance(value, _dt.datetime):
        return value, False
    if isinstance(value, _dt.date):
        return _dt.datetime(value.year, value.month, value.day), True
    if isinstance(value, str):
        for fmt, whole_day in (("%Y-%m-%d %H:%M:%S", False), ("%Y-%m-%d", True), ("%Y%m%d", True)):
            try:
                return _dt.datetime.strptime(value, fmt), whole_day
            except ValueError:
                pass
    raise BackTestInputError(f"{name} 须为日期时间或 'YYYY-MM-DD[ HH:MM:SS]' 文本: {value!r}")


def _origin(source) -> str:
    return "DataFrame" if isinstance(source, pl.DataFrame) else str(source)


_NUMBER_TYPES = (pl.Float32, pl.Float64, pl.Int8, pl.Int16, pl.Int32, pl.Int64, pl.UInt8, pl.UInt16,
                 pl.UInt32, pl.UInt64)
_POSITIVE = "须为有限的正数"
_SIDE_PRICE = "须为有限的正数, 该档无报价时为空"
_SIZE = "须为不小于 0 的有限数, 或为空"


def _as_number(df: pl.DataFrame, column: str, origin: str) -> pl.Expr:
    """The column as floats, null where a cell is empty or is text that does not read as a number
    (text that does counts as that number). The no-value mark is still in it: see _no_value."""
    dtype = df.schema[column]
    if dtype == pl.String:
        return pl.col(column).str.strip_chars().cast(pl.Float64, strict=False)
    if dtype == pl.Null or dtype.is_numeric():
        return pl.col(column).cast(pl.Float64)
    raise BackTestInputError(f"{origin}: 行情列 {column} 的类型是 {dtype}, 须为数字")


def _no_value(number: pl.Expr) -> pl.Expr:
    """Cells that hold the API's no-value mark (an infinity is not one)."""
    return (number >= _NO_VALUE_FROM) & (number <= _NO_VALUE)


def _not_a_number(df: pl.DataFrame, column: str, number: pl.Expr) -> pl.Expr:
    """Cells of text that do not read as a number."""
    if df.schema[column] != pl.String:
        return pl.lit(False)
    return pl.col(column).is_not_null() & number.is_null()


def _run(df: pl.DataFrame, method: str, exprs: list) -> pl.DataFrame:
    """df.select(exprs) or df.with_columns(exprs). A long frame's expressions are planned first, so
    that what several of them share (a parsed time, a column as numbers) is worked out once; a
    short frame's are run as they come, which costs less than planning them."""
    if df.height >= _PLANNED_FROM:
        return getattr(df.lazy(), method)(exprs).collect()
    return getattr(df, method)(exprs)


def _refuse_first(df: pl.DataFrame, origin: str, checks: list, facts: dict | None = None) -> dict:
    """checks: (column, the expression true on its bad rows, what the column must hold: text, or a
    function of the facts that gives it). Looks at every column, and works out the facts (name ->
    expression of one value), in one pass; names the first bad row (by the order of `checks` on
    a tie) with its instrument, the column and the value found. Returns the facts' values."""
    facts = facts or {}
    if not checks and not facts:
        return {}
    # The frame is still in the source's order: its index is the row's place among the data rows.
    firsts = [bad.arg_true().first().alias(f"check{k}") for k, (_, bad, _) in enumerate(checks)]
    found = _run(df, "select", firsts + [e.alias(f"fact{k}") for k, e in enumerate(facts.values())]).row(0)
    values = dict(zip(facts, found[len(checks):]))
    bad_rows = [(index, k) for k, index in enumerate(found[:len(checks)]) if index is not None]
    if not bad_rows:
        return values
    index, k = min(bad_rows)
    column, _, expected = checks[k]
    raw, iid = df.get_column(column)[index], df.get_column("InstrumentID")[index]
    who = f"合约 {iid} " if iid else ""
    expected = expected(values) if callable(expected) else expected
    raise BackTestInputError(f"{origin}: {who}第 {index + 1} 行数据的 {column} 为 {_shown(raw)}, "
                             f"{expected}")


def _checked_numbers(df: pl.DataFrame, origin: str, checks: list, facts: dict, rewrites: list) -> None:
    """The checks of every number the session reads of a quote: the prices it marks, checks and
    fills at are finite positive numbers; the best prices of each side are too, or empty (NaN)
    where the side has no order; sizes are finite and not negative, or empty. The no-value mark
    reads as empty. A column of text that reads as numbers (or of decimals) is handed on as
    floats, so every row carries numbers, and the mark as empty (None)."""
    rules = [(PRICE_COLUMNS, _POSITIVE), (SIDE_PRICE_COLUMNS, _SIDE_PRICE), (SIZE_COLUMNS, _SIZE)]
    for columns, expected in rules:
        for column in columns:
            if column not in df.columns:
                continue
            x = _as_number(df, column, origin)
            marked = _no_value(x)
            value = pl.when(marked).then(None).otherwise(x)
            empty = value.is_null() | value.is_nan()
            if expected == _POSITIVE:
                bad = empty | x.is_infinite() | (x <= 0)
            elif expected == _SIDE_PRICE:
                bad = ~empty & (x.is_infinite() | (x <= 0))
            else:
                bad = ~empty & (x.is_infinite() | (x < 0))
            checks.append((column, bad | _not_a_number(df, column, x), expected))
            if df.schema[column] in _NUMBER_TYPES:
                facts[f"mark {column}"] = marked.any()
                rewrites.append((f"mark {column}", value.alias(column)))
            else:
                rewrites.append((None, value.alias(column)))


def _checked_day(df: pl.DataFrame, column: str, values: list, what: str, checks: list,
                 rewrites: list) -> pl.Expr:
    """The checks of a day column, given its distinct values (a file holds few days, so they are
    read on their own): every row a date written YYYYMMDD or YYYY-MM-DD, and a column of a file
    in one of them (a row written otherwise than the column's first is refused). The column is
    handed on as YYYYMMDD, so that the days of every file read alike. Returns its text as
    handed on."""
    raw = pl.Series(values, dtype=pl.String)
    text = raw.str.strip_chars()
    size = text.str.len_bytes()
    compact = ((size == 8) & text.str.strptime(pl.Date, "%Y%m%d", strict=False).is_not_null()) \
        .fill_null(False)
    dashed = ((size == 10) & text.str.strptime(pl.Date, "%Y-%m-%d", strict=False).is_not_null()) \
        .fill_null(False)
    cells = pl.col(column).cast(pl.String)
    bad = raw.filter(~(compact | dashed))
    if bad.len():
        checks.append((column, cells.is_null() | cells.is_in(bad.drop_nulls().to_list()),
                       f"须为{what} ({_DAY_FORMS})"))
    if compact.any() and dashed.any():
        # The values come in the order of their first rows.
        first_compact = compact.arg_true()[0] < dashed.arg_true()[0]
        first = raw.filter(compact if first_compact else dashed)[0]
        other = raw.filter(dashed if first_compact else compact).to_list()
        checks.append((column, cells.is_in(other), f"与本列第一个日期 {first!r} 写法不同; "
                                                   f"一个文件中一列的日期须用同一种写法 ({_DAY_FORMS})"))
    handed = text.zip_with(~dashed, text.str.replace_all("-", "", literal=True))
    changed = raw.ne_missing(handed) & (compact | dashed)
    if df.schema[column] == pl.String and not changed.any():
        return pl.col(column)
    day = cells.replace(raw.filter(changed).to_list(), handed.filter(changed).to_list())
    rewrites.append((None, day.alias(column)))
    return day


def _checked_time(df: pl.DataFrame, origin: str, days: dict, checks: list, facts: dict,
                  rewrites: list, trading_day: pl.Expr) -> None:
    """The checks of a file without a `datetime` column, whose time is built from ActionDay,
    UpdateTime (an hour of one digit reads as well, and is handed on with two) and
    UpdateMillisec; the built time is among the rewrites. The facts `evening` and `early` say
    whether night ticks need a closer look (see _night_ticks)."""
    day = _checked_day(df, "ActionDay", days["ActionDay"], "日期", checks, rewrites)
    text = pl.col("UpdateTime").cast(pl.String)
    time = text.str.strptime(pl.Time, "%H:%M:%S", strict=False)
    checks.append(("UpdateTime", time.is_null(), "须为时间 HH:MM:SS"))
    facts["unpadded"] = (text.str.len_bytes() != 8).any()
    rewrites.append(("unpadded", time.dt.strftime("%H:%M:%S").alias("UpdateTime")))
    ms = pl.lit(0)
    if "UpdateMillisec" in df.columns:
        x = _as_number(df, "UpdateMillisec", origin)
        bad = x.is_null() | x.is_nan() | (x != x.floor()) | (x < 0) | (x > 999)
        checks.append(("UpdateMillisec", bad | _not_a_number(df, "UpdateMillisec", x),
                       "须为 0 至 999 的整数"))
        ms = x.cast(pl.Int64)
    hour = time.dt.hour()
    facts["evening"] = ((hour >= _EVENING_FROM) & (day == trading_day)).any()
    facts["early"] = ((hour < _NIGHT_UNTIL) & (day < trading_day)).any()
    stamp = day.str.strptime(pl.Date, "%Y%m%d").dt.combine(time) + pl.duration(milliseconds=ms)
    rewrites.append((None, stamp.alias("datetime")))


def _with_datetime(df: pl.DataFrame, origin: str) -> pl.DataFrame:
    """The frame with its own `datetime` column as date-times without a time zone."""
    dtype = df.schema["datetime"]
    if dtype == pl.String:
        try:
            df = df.with_columns(pl.col("datetime").str.to_datetime(time_unit="us"))
        except pl.exceptions.PolarsError as e:
            raise BackTestInputError(f"{origin}: datetime 列不是日期时间文本: {e}") from e
    elif not isinstance(dtype, pl.Datetime):
        raise BackTestInputError(f"{origin}: datetime 列不是日期时间: {dtype}")
    if df.get_column("datetime").null_count():
        _refuse_first(df, origin, [("datetime", pl.col("datetime").is_null(), "须为日期时间")])
    return df.with_columns(pl.col("datetime").dt.cast_time_unit("us").dt.replace_time_zone(None))


def _night_ticks(df: pl.DataFrame, origin: str) -> pl.DataFrame:
    """Night ticks whose ActionDay is not their calendar day, said once per instrument.

    A tick after midnight whose ActionDay is its evening's (some recorders write it so) would be
    replayed before that evening's first ticks: it goes to the next calendar day. It is told by
    an ActionDay before its TradingDay shared with ticks of that evening (of the same instrument
    and TradingDay); on a Friday night the ticks after midnight rightly carry Saturday, which no
    evening tick does. An evening tick whose ActionDay is its TradingDay (as some exchanges
    record it) is replayed as recorded, after that day's session."""
    hour, day = pl.col("datetime").dt.hour(), pl.col("datetime").dt.date()
    trading_day = pl.col("TradingDay").str.strptime(pl.Date, "%Y%m%d")
    # The night's ticks alone: the whole frame is read once, for what tells them.
    night = df.lazy().select(
        pl.col("InstrumentID"), pl.col("TradingDay"), day.alias("day"), pl.int_range(pl.len()).alias("index"),
        ((hour < _NIGHT_UNTIL) & (day < trading_day)).alias("early"), (hour >= _EVENING_FROM).alias("evening"),
        (day == trading_day).alias("late")).filter(pl.col("early") | pl.col("evening")).collect()
    keys = ["InstrumentID", "TradingDay", "day"]
    evenings = night.filter(pl.col("evening")).select(keys).unique()
    moved = night.filter(pl.col("early")).join(evenings, on=keys, how="semi").get_column("index")
    late = night.filter(pl.col("evening") & pl.col("late"))

    def per_instrument(index: pl.Series):
        """(instrument, rows, its first row) of the rows at `index`."""
        rows = night.filter(pl.col("index").is_in(index.implode()))
        return rows.group_by("InstrumentID", maintain_order=True).agg(pl.len(), pl.col("index").first() + 1) \
            .iter_rows()

    for iid, n, row in per_instrument(moved):
        warnings.warn(f"{origin}: 合约 {iid} 有 {n} 行午夜后的夜盘行情的 ActionDay 是前一晚的日期 (第一处在第 "
                      f"{row} 行), 按次日回放 (ActionDay 加一天), 排在当晚的行情之后", BackTestInputWarning,
                      stacklevel=5)
    for iid, n, row in per_instrument(late.get_column("index")):
        warnings.warn(f"{origin}: 合约 {iid} 有 {n} 行夜盘行情的 ActionDay 等于 TradingDay (第一处在第 {row} 行), "
                      f"按 ActionDay 排在当日日盘之后", BackTestInputWarning, stacklevel=5)
    if not moved.len():
        return df
    later = pl.col("datetime") + pl.duration(days=1)
    moves = pl.int_range(pl.len()).is_in(moved.implode())
    return df.with_columns(
        pl.when(moves).then(later).otherwise(pl.col("datetime")).alias("datetime"),
        pl.when(moves).then(later.dt.strftime("%Y%m%d")).otherwise(pl.col("ActionDay")).alias("ActionDay"))


def _checked_rows(df: pl.DataFrame, origin: str, infos: dict, infos_origin: str) -> pl.DataFrame:
    """Every value the session reads of a quote source, checked in one pass over its columns
    and handed on read one way (see the checks above); a row that fails is refused by name."""
    built = "datetime" not in df.columns
    if built and "ActionDay" not in df.columns:
        raise BackTestInputError(f"{origin}: 缺少 datetime 列, 也缺少 ActionDay 列, 无法确定行情时间")
    day_columns = ["TradingDay", "ActionDay"] if built else ["TradingDay"]
    # A file holds few days: their distinct values are read first, and checked on their own.
    distinct = df.select([pl.col(c).cast(pl.String).unique(maintain_order=True).implode() for c in day_columns])
    days = dict(zip(day_columns, distinct.row(0)))
    checks, facts, rewrites = [], {}, []
    iid = pl.col("InstrumentID")
    checks.append(("InstrumentID", iid.is_null() | (iid.str.strip_chars() == ""), "须为合约代码"))
    checks.append(("InstrumentID", ~iid.is_in(list(infos)), f"不在合约信息 {infos_origin} 中"))
    _checked_numbers(df, origin, checks, facts, rewrites)
    trading_day = _checked_day(df, "TradingDay", days["TradingDay"], "交易日", checks, rewrites)
    if built:
        _checked_time(df, origin, days, checks, facts, rewrites, trading_day)
    values = _refuse_first(df, origin, checks, facts)
    df = _run(df, "with_columns", [e for fact, e in rewrites if fact is None or values[fact]])
    if not built:
        return _with_datetime(df, origin)
    return _night_ticks(df, origin) if values["evening"] or values["early"] else df


def _writable_folder(folder: str) -> None:
    try:
        os.makedirs(folder, exist_ok=True)
        with tempfile.TemporaryFile(dir=folder):
            pass
    except OSError as e:
        raise BackTestInputError(f"结果文件夹 {folder} 无法写入: {e}") from e


class ReplayRows:
    """One instrument's replay rows on the union time axis, made as they are read.

    A sequence of dicts, one per step: the instrument's quote at that step, or a filler whose
    values are all None but ``InstrumentID`` ("") and ``datetime`` (the step's time). Rows are
    turned into dicts a slice at a time, so a replay holds one slice per instrument instead of
    every row of the run.
    """

    SLICE = 512

    def __init__(self, df: pl.DataFrame, union_time: pl.DataFrame):
        # Without its own ctp_datetime a row's is its datetime: the slices then convert the
        # column once and share the values, which are immutable.
        self._ctp_is_datetime = "ctp_datetime" not in df.columns
        if self._ctp_is_datetime:
            df = df.with_columns(pl.col("datetime").alias("ctp_datetime"))
        # The columns in the order a left join of the time axis with the frame gives them.
        self.columns = ["datetime"] + [c for c in df.columns if c not in ("datetime", "ctp_datetime")] \
            + ["ctp_datetime"]
        self._df = df.select(self.columns)
        self._times = union_time["datetime"]
        self._present = self._times.is_in(df["datetime"].implode())
        self._filler = dict.fromkeys(self.columns)
        self._filler["InstrumentID"] = ""
        # Per column of `columns`: the time unit of a date-time column without a time zone, whose
        # whole numbers a reader may turn into date-times itself (see _slices); else None.
        self._datetime_units = [dtype.time_unit if isinstance(dtype, pl.Datetime) and dtype.time_zone is None
                                else None for dtype in self._df.schema.values()]
        self._constant = self._constant_columns()

    def _constant_columns(self) -> dict:
        """Text and number columns that hold one value all through (an instrument's id; often its
        limits, pre-settlement and depth sizes), with that value: each slice then repeats one
        object for them instead of making a new one per row, and the session finds the value it
        booked unchanged. Told by each column's least and greatest value, which costs neither a
        hash table nor a column made whole (a column of one literal is not). Floats that are NaN
        or zero somewhere keep their own values: NaN is not counted and -0.0 equals 0.0."""
        kinds = (pl.String, pl.Float32, pl.Float64, pl.Int8, pl.Int16, pl.Int32, pl.Int64, pl.UInt8,
                 pl.UInt16, pl.UInt32, pl.UInt64)
        names = [c for c, t in self._df.schema.items()
                 if c not in ("datetime", "ctp_datetime") and t in kinds]
        if not names or not self._df.height:
            return {}
        floats = [self._df.schema[c] in (pl.Float32, pl.Float64) for c in names]
        n = len(names)
        facts = self._df.select(
            [pl.col(c).min().alias(f"min{k}") for k, c in enumerate(names)]
            + [pl.col(c).max().alias(f"max{k}") for k, c in enumerate(names)]
            + [pl.col(c).null_count().alias(f"nulls{k}") for k, c in enumerate(names)]
            + [(pl.col(c).is_nan().any() if f else pl.lit(False)).alias(f"nan{k}")
               for k, (c, f) in enumerate(zip(names, floats))]).row(0)
        constant = {}
        for k, c in enumerate(names):
            low, high, nulls, nan = facts[k], facts[n + k], facts[2 * n + k], facts[3 * n + k]
            if nulls or low is None or low != high or (floats[k] and (nan or low == 0)):
                continue
            constant[c] = low
        return constant

    def __len__(self) -> int:
        return self._times.len()

    def _filler_at(self, when) -> dict:
        row = dict(self._filler)
        row["datetime"] = when
        return row

    def __iter__(self):
        # Each dict is made when it is read: dicts made ahead in bulk would outlive the young
        # collections of the garbage collector and make it walk the whole heap time and again.
        rows = self._df.iter_rows(named=True, buffer_size=self.SLICE)
        step = self.SLICE
        for start in range(0, len(self), step):
            times = self._times.slice(start, step).to_list()
            present = self._present.slice(start, step).to_list()
            for when, here in zip(times, present):
                yield next(rows) if here else self._filler_at(when)

    def _slices(self, datetime_numbers=False):
        """The rows a slice of the time axis at a time, for a reader that makes them itself: per
        slice, whether the instrument has a row at each step, and the slice's rows as one list per
        column of ``columns``, in step order. A step without a row is a filler. With
        ``datetime_numbers``, a column with a unit in ``_datetime_units`` comes as its whole numbers
        of that unit since 1970-01-01 (None where null): turned into date-times by polars, they
        cost more than the rest of the row."""
        taken = 0
        units = dict(zip(self.columns, self._datetime_units))
        for start in range(0, len(self), self.SLICE):
            present = self._present.slice(start, self.SLICE).to_list()
            count = sum(present)
            part = self._df.slice(taken, count)
            taken += count
            values = {}
            for c in self.columns:
                if c == "ctp_datetime" and self._ctp_is_datetime:
                    values[c] = values["datetime"]
                    continue
                if c in self._constant:
                    values[c] = [self._constant[c]] * count
                    continue
                column = part.get_column(c)
                values[c] = (column.to_physical() if datetime_numbers and units[c] else column).to_list()
            yield present, [values[c] for c in self.columns]

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(len(self)))]
        if index < 0:
            index += len(self)
        if not 0 <= index < len(self):
            raise IndexError("replay row index out of range")
        if not self._present[index]:
            return self._filler_at(self._times[index])
        return self._df.row(int(self._present.head(index).sum()), named=True)


class BackTest:
    """The back-test driver object a strategy hands to the back-test sessions.

    quotes: a path (CSV or Parquet), a polars DataFrame, or a list of them; rows of depth market
        data of one or more instruments (the columns of ``QUOTE_COLUMNS``, and a ``datetime``
        column or ``ActionDay`` with ``UpdateTime`` and optionally ``UpdateMillisec``).
    symbol_infos: a mapping InstrumentID -> fields, or an instrument file (CSV or JSON) with an
        ``InstrumentID`` column; every quoted instrument needs an entry. For a future the back-test
        reads its margin ratio by money from ``OpenRatioByMoney`` and its fee per contract (open,
        close and close today alike) from ``OpenRatioByVolume``.
    balance: starting funds. start_datetime / end_datetime: the replayed span (defaults: 00:00 of
        the first day and 00:00 of the day after the last, so the span holds whole days).
    result_file: folder of ``backtest_result.csv`` and the driver's own outputs (created).
    draw_line: collect the equity curve during the replay and draw it at the end.
    """

    balance: float
    draw_line: bool
    symbol_infos: dict[str, dict]
    start_datetime: _dt.datetime
    end_datetime: _dt.datetime
    data_dfs: list[pl.DataFrame]
    union_time: pl.DataFrame
    quote_dfs: list[list[dict]]
    instruments: list[str]
    result_file: str
    draw_points: list[dict]

    def __init__(self, quotes, symbol_infos, balance=1_000_000.0, start_datetime=None,
                 end_datetime=None, result_file="backtest_results", draw_line=False):
        if isinstance(balance, bool) or not isinstance(balance, (int, float)) or not balance > 0 \
                or not math.isfinite(balance):
            raise BackTestInputError(f"balance 须为正数: {balance!r}")
        self.balance = float(balance)
        self.draw_line = bool(draw_line)
        self.symbol_infos, self._info_rows = _load_symbol_infos(symbol_infos)
        self._infos_origin = "symbol_infos" if isinstance(symbol_infos, Mapping) else str(symbol_infos)
        sources = quotes if isinstance(quotes, (list, tuple)) else [quotes]
        if not sources:
            raise BackTestInputError("没有行情数据")
        # Each source's frame keeps its own columns; the instruments are split out of them.
        per_instrument: dict[str, pl.DataFrame] = {}
        origins: dict[str, list[str]] = {}
        for src in sources:
            origin = _origin(src)
            for (iid,), part in self._checked(_read_quotes(src), origin).group_by(
                    "InstrumentID", maintain_order=True):
                have = per_instrument.get(iid)
                per_instrument[iid] = part if have is None else pl.concat([have, part], how="diagonal_relaxed")
                origins.setdefault(iid, []).append(origin)
        self._check_instruments(per_instrument, origins)

        start, _ = _as_datetime(start_datetime, "start_datetime")
        end, whole_day = _as_datetime(end_datetime, "end_datetime")
        given_end = end
        first = min(p["datetime"].min() for p in per_instrument.values())
        last = max(p["datetime"].max() for p in per_instrument.values())
        if start is None:
            start = _dt.datetime(first.year, first.month, first.day)
        if end is None:
            end, whole_day = _dt.datetime(last.year, last.month, last.day), True
        if whole_day:
            # A day as the end means through that day's last tick.
            end += _dt.timedelta(days=1)
        if not start < end:
            # The end as it was given (a day runs through its last tick): the text shows both
            # values sent, not the day after the end.
            shown_end = end if given_end is None else given_end
            through = ",当天全天" if whole_day and given_end is not None else ""
            raise BackTestInputError(
                f"start_datetime ({start}) 须早于 end_datetime ({shown_end}{through}),"
                f"发送的值:start_datetime={start_datetime!r}, end_datetime={end_datetime!r}")
        self.start_datetime, self.end_datetime = start, end

        self.data_dfs = []
        before_end = pl.col("datetime") < end if whole_day else pl.col("datetime") <= end
        for iid, part in per_instrument.items():
            part = (part.filter((pl.col("datetime") >= start) & before_end)
                    .sort("datetime", maintain_order=True))
            # The replay has one step per instant: of the ticks that share a time it keeps the
            # last, as a feed would show it, and says how many it left out.
            repeats = part.height - part["datetime"].n_unique()
            if repeats:
                warnings.warn(f"{', '.join(origins[iid])}: 合约 {iid} 有 {repeats} 行与同合约另一行时间相同, "
                              f"同一时刻只回放最后一行", BackTestInputWarning, stacklevel=2)
                part = part.unique(subset="datetime", keep="last", maintain_order=True)
            if part.height:
                self.data_dfs.append(part)
        if not self.data_dfs:
            raise BackTestInputError(f"{start} 至 {end} 之间没有行情")
        self.union_time = (pl.concat([d.select("datetime") for d in self.data_dfs])
                           .unique().sort("datetime"))
        self.quote_dfs = [self._aligned(d) for d in self.data_dfs]
        self.instruments = [d["InstrumentID"][0] for d in self.data_dfs]

        self.result_file = str(result_file)
        _writable_folder(self.result_file)
        self.draw_points: list[dict] = []
        # Set by the session when the replay ends, before the picture and the metrics: whether
        # the run reached the end of its data and, if not, why and at which quote time it stopped.
        self.finished: bool | None = None
        self.stop_reason: str | None = None
        self.stopped_at: _dt.datetime | None = None
        # Result files that could not be written, as "path: reason"; the session tells its owner.
        self.write_failures: list[str] = []

    # ---- loading ----

    def _checked(self, df: pl.DataFrame, origin: str) -> pl.DataFrame:
        for column in _DRIVER_COLUMNS:
            if column in df.columns:
                # As the strategy got them, saved quotes carry the time the driver gives each row:
                # replaced by that time, they replay as they were first replayed.
                warnings.warn(f"{origin}: 列 {column} 是回测给每行行情加的时间 (成交行与结果行的时间"
                              f"取自它); 文件中的这一列不读, 以每行的时间代替", BackTestInputWarning,
                              stacklevel=3)
                df = df.drop(column)
        missing = [c for c in QUOTE_COLUMNS if c not in df.columns]
        if missing:
            raise BackTestInputError(f"{origin}: 行情缺少列 {', '.join(missing)}")
        if df.height == 0:
            raise BackTestInputError(f"{origin}: 行情文件没有数据行")
        df = df.with_columns(pl.col("InstrumentID").cast(pl.String))
        return _checked_rows(df, origin, self.symbol_infos, self._infos_origin)

    def _check_instruments(self, per_instrument: dict, origins: dict) -> None:
        for iid, info in self.symbol_infos.items():
            missing = [f for f in INSTRUMENT_FIELDS if info.get(f) in (None, "")]
            if missing:
                raise BackTestInputError(f"{self._infos_origin}: 合约 {iid} 的信息缺少 {', '.join(missing)}")
            option = _is_option(info.get("OptionsType"))
            needed = OPTION_RATE_FIELDS if option else FUTURE_RATE_FIELDS
            missing = [f for f in needed if info.get(f) is None]
            if missing:
                kind = "期权" if option else "合约"
                raise BackTestInputError(f"{self._infos_origin}: {kind} {iid} 缺少保证金/手续费字段 "
                                         f"{', '.join(missing)}")
            # The session reads these as numbers at every quote and fill.
            row = self._info_rows.get(iid)
            where = f"{self._infos_origin}: 合约 {iid} " + (f"第 {row} 行数据" if row else "")
            for field in SIZE_FIELDS:
                info[field] = _instrument_number(info[field], where, field, True)
            for field in needed:
                info[field] = _instrument_number(info[field], where, field, False)
        # A combination's quote is sized by its first leg and its orders book both legs.
        for iid in per_instrument:
            if "&" not in iid:
                continue
            legs = _combination_legs(iid)
            if legs is None:
                raise BackTestInputError(f"{', '.join(origins[iid])}: 组合合约 {iid} 不能分成两条腿 "
                                         f"(须为 '腿1&腿2', 可带 'SP ' 等前缀)")
            unknown = [leg for leg in legs if leg not in self.symbol_infos]
            if unknown:
                raise BackTestInputError(f"{self._infos_origin}: 组合合约 {iid} 的腿 "
                                         f"{', '.join(unknown)} 不在合约信息中")

    def _aligned(self, df: pl.DataFrame) -> "ReplayRows":
        """The instrument's rows on the union time axis; a step without its quote is a filler row
        whose InstrumentID is empty. Each quote carries its time also as ``ctp_datetime``, which
        a fill row takes from the quote the strategy acted on."""
        return ReplayRows(df, self.union_time)

    # ---- results ----

    def push_draw_data(self, current_datetime, current_balance, pre_balance, current_risk_ratio):
        """One point of the equity curve; four None mark the end and draw the picture. A picture
        that cannot be drawn is reported and never stops the results that follow it."""
        if current_datetime is None and current_balance is None and pre_balance is None \
                and current_risk_ratio is None:
            if self.draw_line and self.draw_points:
                path = os.path.join(self.result_file, EQUITY_PICTURE)
                try:
                    self.draw_equity(path)
                except Exception as e:  # noqa: BLE001 - the table, CSV and report still follow
                    print(f"资金曲线图未能绘制: {path}: {type(e).__name__}: {e}", flush=True)
                    self.write_failures.append(f"{path}: {type(e).__name__}: {e}")
            return
        self.draw_points.append({"datetime": current_datetime, "balance": current_balance,
                                 "pre_balance": pre_balance, "risk_ratio": current_risk_ratio})

    def draw_equity(self, path: str) -> str:
        """Balance and risk ratio over time, as a PNG at `path`."""
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        times = [p["datetime"] for p in self.draw_points]
        fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(10, 6),
                                          gridspec_kw={"height_ratios": [3, 1]})
        try:
            top.plot(times, [p["balance"] for p in self.draw_points], color="tab:blue", label="Balance")
            top.axhline(self.balance, color="grey", linewidth=0.8, linestyle="--", label="Start")
            top.set_ylabel("Balance")
            top.legend(loc="upper left")
            top.grid(alpha=0.3)
            bottom.plot(times, [p["risk_ratio"] for p in self.draw_points], color="tab:red")
            bottom.set_ylabel("Risk ratio")
            bottom.grid(alpha=0.3)
            fig.suptitle(self._title())
            fig.autofmt_xdate()
            fig.savefig(path, dpi=100)
        finally:
            plt.close(fig)
        return path

    def _title(self) -> str:
        if self.finished is False:
            return f"Back-test equity (INCOMPLETE: stopped at {self.stopped_at}: {self.stop_reason})"
        return "Back-test equity"

    def completion(self) -> dict:
        """Whether the run finished and, if not, why and up to which quote time; as the metrics
        file carries it."""
        return {"回测完成": self.finished is not False,
                "未完成原因": None if self.finished is not False else self.stop_reason,
                "回放至": None if self.finished is not False or self.stopped_at is None
                else str(self.stopped_at)}

    def calculate_risk_metrics(self, datas: pl.DataFrame) -> dict:
        """Total and annualised return, maximum drawdown with its dates, Sharpe ratio of daily
        returns and the number of trading days, over the result table. The table's last row (the
        closing row of a replay) holds the final equity."""
        nan = math.nan
        # A sort copies the table: the session hands it over sorted already.
        table = datas if datas["ctp_datetime"].is_sorted() else datas.sort("ctp_datetime", maintain_order=True)
        daily = (table.group_by("TradingDay", maintain_order=True)
                 .agg(pl.col("Balance").last(), pl.col("ctp_datetime").last())
                 .sort("ctp_datetime", maintain_order=True))
        days = daily.height
        final = table["Balance"][-1] if table.height else self.balance
        total = (final - self.balance) / self.balance
        annual = (1.0 + total) ** (TRADING_DAYS_PER_YEAR / days) - 1.0 if days and total > -1 else nan
        equity = pl.concat([pl.Series([self.balance]), daily["Balance"].cast(pl.Float64)])
        returns = (equity / equity.shift(1) - 1.0).drop_nulls()
        std = returns.std(ddof=1) if returns.len() > 1 else None
        sharpe = (returns.mean() / std * math.sqrt(TRADING_DAYS_PER_YEAR)
                  if std not in (None, 0.0) and not math.isnan(std) else nan)
        # Drawdown along every row of the table, from the starting balance on.
        curve = table.select("ctp_datetime", pl.col("Balance").cast(pl.Float64)).with_columns(
            pl.max_horizontal(pl.col("Balance").cum_max(), pl.lit(self.balance)).alias("peak"))
        curve = curve.with_columns((1.0 - pl.col("Balance") / pl.col("peak")).alias("drawdown"))
        max_dd, dd_start, dd_end = 0.0, None, None
        if curve.height and curve["drawdown"].max() > 0:
            at = curve["drawdown"].arg_max()
            max_dd = curve["drawdown"][at]
            dd_end = curve["ctp_datetime"][at]
            peak = curve["peak"][at]
            before = curve.head(at + 1).filter(pl.col("Balance") == peak)
            dd_start = before["ctp_datetime"][-1] if before.height else self.start_datetime
        return {"总收益率": total, "年化收益率": annual, "最大回撤": max_dd,
                "最大回撤开始": dd_start, "最大回撤结束": dd_end, "夏普比率": sharpe,
                "交易天数": days}

    def finish_backtest(self, datas: pl.DataFrame) -> str | None:
        """Writes the risk figures beside backtest_result.csv as standard JSON (a figure that has
        no value is null); returns the file's path, or None when it could not be written."""
        path = os.path.join(self.result_file, METRICS_FILE)
        metrics = {k: _json_value(v) for k, v in self.calculate_risk_metrics(datas).items()}
        metrics.update(self.completion())
        try:
            with open(path, "w", encoding="utf-8") as f:
                json.dump(metrics, f, ensure_ascii=False, indent=2, allow_nan=False)
        except OSError as e:
            print(f"回测指标未能写入: {path}: {e}", flush=True)
            self.write_failures.append(f"{path}: {type(e).__name__}: {e}")
            return None
        return path


def _json_value(value):
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, (_dt.datetime, _dt.date)):
        return str(value)
    return value
