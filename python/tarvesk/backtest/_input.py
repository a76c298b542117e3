"""Reading a back-test's input: the quote files (CSV, Parquet or frames) and the instrument file,
every value checked and read one way, or refused naming file, row and column."""
from __future__ import annotations

import datetime as _dt
import json
import math
import numbers
import os
import re
import tempfile
import warnings
from collections.abc import Mapping
from decimal import Decimal, InvalidOperation
from pathlib import Path
from typing import NamedTuple

import polars as pl

from ._sessions import product_sessions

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
# The live session's margin ratios of a future, as its instrument record (get_symbol_info) holds
# them beside its fee rates (OpenRatioByMoney and the rest, fees there): the instrument table's
# LongMarginRatio and ShortMarginRatio always, the broker's ratios once they were asked. The
# back-test reads
# OpenRatioByMoney as the margin ratio by money and books no margin per lot: an entry whose own
# margin ratios say otherwise is a record of the live session's form, and is refused (see
# _live_record).
LIVE_MARGIN_FIELDS = ("LongMarginRatioByMoney", "ShortMarginRatioByMoney", "LongMarginRatioByVolume",
                      "ShortMarginRatioByVolume", "LongMarginRatio", "ShortMarginRatio")
_TEXT_COLUMNS = ("InstrumentID", "TradingDay", "ActionDay", "UpdateTime", "ExchangeID",
                 "ExchangeInstID", "ProductID", "OptionsType", "ProductClass", "ExpireDate",
                 "UnderlyingInstrID", "CreateDate", "OpenDate", "StartDelivDate", "EndDelivDate")


class BackTestInputError(ValueError):
    """Input the driver cannot replay; raised before any session starts."""


class BackTestInputWarning(UserWarning):
    """Input the driver replays, but not quite as recorded (said once per instrument)."""


# The CTP API's mark of a field without a value is the largest double, 1.7976931348623157e308; a
# recorder that prints it with six digits writes 1.79769e+308. No price or size comes near either,
# so every number from there up is read as that mark: empty.
_NO_VALUE = 1.7976931348623157e308
_NO_VALUE_FROM = 1.79769e308
# Spreadsheets and "%.15g" print the mark with 15 significant digits, 1.79769313486232e+308, which
# like the 16-digit form lies above the largest double and reads as infinity: text up to there is
# the mark too (see _marker_text).
_NO_VALUE_TEXT_UP_TO = Decimal("1.79769313486232e308")
# Columns the driver makes itself: a file's own is left out, and its values made anew.
_DRIVER_COLUMNS = ("ctp_datetime",)
_DAY_FORMS = "YYYYMMDD 或 YYYY-MM-DD"
# A date-time as the data and the arguments write it: a day as above, then a blank or "T" and a
# time HH:MM:SS (an hour of one digit reads as well), with an optional fraction of a second and
# an optional offset from UTC (Z, +08:00, +0800 or +08). Without an offset it is exchange time.
_STAMP = (r"(?P<day>[0-9]{4}-[0-9]{2}-[0-9]{2}|[0-9]{8})"
          r"(?:(?P<between>[ T])(?P<hour>[01]?[0-9]|2[0-3]):(?P<minute>[0-5][0-9]):(?P<second>[0-5][0-9])"
          r"(?:\.(?P<fraction>[0-9]{1,9}))?(?P<zone>[Zz]|[+-](?:[01][0-9]|2[0-3])(?::?[0-5][0-9])?)?)?")
_STAMP_FORMS = ("YYYY-MM-DD HH:MM:SS 或 YYYYMMDD HH:MM:SS; 日期与时间之间可为 T, 秒后可带小数, "
                "可带时区如 +08:00 或 Z, 不带时区的为交易所时间")
# The exchanges' clock: China Standard Time, UTC+8 all year (no summer time since 1991).
_EXCHANGE_ZONE = "Asia/Shanghai"
_EXCHANGE_OFFSET = _dt.timezone(_dt.timedelta(hours=8))
# Hours of a night session's ticks: its evening, and its hours after midnight.
_EVENING_FROM, _NIGHT_UNTIL = 18, 6
# The columns that carry a row's file (its place in the list of files) and its place in that file
# while the files are gathered per instrument (see _trading_day_back); no file's column is named so.
_FILE, _ROW = "\x00file", "\x00row"
# The column that marks rows a warning has named by their cause (see _late_day_rows).
_NAMED = "\x00named"
# The kinds of night tick put on another day (see _night_ticks), in the order they are said, and
# evening ticks dated their trading day whose night has ticks on its evening too (not moved).
_TRADING_DATED_EVENING, _TRADING_DATED_AFTER, _EVENING_DATED, _TWO_EVENINGS = 0, 1, 2, 3
# Rows from which the checks' expressions are planned before they run (see _run).
_PLANNED_FROM = 100_000


def _is_option(options_type) -> bool:
    return options_type in ("1", "2", 1, 2)


def _marker_text(text: str) -> bool:
    """Text that writes the API's no-value mark: a number from _NO_VALUE_FROM up to the mark
    written with 15 significant digits, whatever the digits (float() reads the longer forms as
    infinity)."""
    try:
        number = Decimal(text.strip())
    except InvalidOperation:
        return False
    return number.is_finite() and Decimal(_NO_VALUE_FROM) <= number <= _NO_VALUE_TEXT_UP_TO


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
    # A float column with an infinity holds text that reads as more than the largest double: the
    # mark with 15 or 16 digits, or a value to refuse as the file writes it. Such a column is read
    # again as text, which the checks read as numbers.
    floats = [c for c, t in df.schema.items() if t == pl.Float64]
    if floats and df.height:
        found = df.select(pl.col(floats).is_infinite().any()).row(0)
        texts = [c for c, inf in zip(floats, found) if inf]
        if texts:
            df = df.with_columns(pl.read_csv(path, columns=texts, schema_overrides=dict.fromkeys(texts, pl.String),
                                             infer_schema_length=0))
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
        # A number above the largest double is kept as written (the mark with 15 or 16 digits
        # reads as infinity): the checks read it, and a refusal shows it so.
        loaded = json.loads(text, object_pairs_hook=once,
                            parse_float=lambda t: t if math.isinf(float(t)) else float(t))
    except json.JSONDecodeError as e:
        raise BackTestInputError(f"{path}: 不是 JSON: {e}") from None
    if not isinstance(loaded, dict) or not all(isinstance(v, dict) for v in loaded.values()):
        raise BackTestInputError(f'{path}: 须为 {{"合约代码": {{字段: 值}}}} 形式的 JSON 对象')
    return {str(k): dict(v) for k, v in loaded.items()}


def _shown(value) -> str:
    """A value found in a file, as a refusal shows it."""
    if value is None:
        return "空"
    if isinstance(value, str):
        # Text that reads as a number is shown as the file writes it (a CSV column read as text
        # for a number beyond the largest double, see _read_text_csv).
        shown = value if _as_float(value) is not None else repr(value)
        return f"{shown} (CTP 的无值标记, 即空)" if _marker_text(value) else shown
    if isinstance(value, float) and _NO_VALUE_FROM <= value <= _NO_VALUE:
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
    """An argument's date-time in exchange time, and whether it was a whole day (a date without a
    time). Read by the forms of the data's days and times (see _STAMP); an aware date-time is
    converted to exchange time. Anything else is refused naming the argument."""
    if value is None:
        return None, False
    if isinstance(value, _dt.datetime):
        if value.utcoffset() is not None:
            value = value.astimezone(_EXCHANGE_OFFSET).replace(tzinfo=None)
        return value, False
    if isinstance(value, _dt.date):
        return _dt.datetime(value.year, value.month, value.day), True
    found = re.fullmatch(_STAMP, value.strip()) if isinstance(value, str) else None
    if found:
        try:
            day = _dt.datetime.strptime(found["day"].replace("-", ""), "%Y%m%d")
            if found["hour"] is None:
                return day, True
            fraction = (found["fraction"] or "")[:6].ljust(6, "0")
            when = day.replace(hour=int(found["hour"]), minute=int(found["minute"]),
                               second=int(found["second"]), microsecond=int(fraction))
            zone = found["zone"]
            if zone:
                sign = -1 if zone[0] == "-" else 1
                digits = zone[1:].replace(":", "")
                hours, minutes = int(digits[:2] or 0), int(digits[2:] or 0)
                offset = _dt.timedelta(hours=hours, minutes=minutes)
                when = when.replace(tzinfo=_dt.timezone(sign * offset)).astimezone(_EXCHANGE_OFFSET) \
                    .replace(tzinfo=None)
            return when, False
        except ValueError:
            pass
    raise BackTestInputError(f"{name} 为 {value!r}, 须为 datetime 或 date, 或文本: 日期 ({_DAY_FORMS}), "
                             f"或日期时间 ({_STAMP_FORMS})")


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
        text = pl.col(column).str.strip_chars()
        # The mark written with 15 or 16 digits reads as infinity: it is read as the mark.
        beyond = df.select(text.filter(text.cast(pl.Float64, strict=False).is_infinite()).unique()).to_series()
        marks = [t for t in beyond.to_list() if _marker_text(t)]
        if marks:
            text = text.replace(marks, repr(_NO_VALUE))
        return text.cast(pl.Float64, strict=False)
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
    reads as empty: refused in the prices that must hold a value, and elsewhere kept as it was
    recorded, as a live session hands the strategy what the front sent (the session's own checks,
    marks and fills read it as no order on that side). A column of text that reads as numbers (or
    of decimals) is handed on as floats, so every row carries numbers."""
    rules = [(PRICE_COLUMNS, _POSITIVE), (SIDE_PRICE_COLUMNS, _SIDE_PRICE), (SIZE_COLUMNS, _SIZE)]
    for columns, expected in rules:
        for column in columns:
            if column not in df.columns:
                continue
            x = _as_number(df, column, origin)
            empty = x.is_null() | x.is_nan() | _no_value(x)
            if expected == _POSITIVE:
                bad = empty | x.is_infinite() | (x <= 0)
            elif expected == _SIDE_PRICE:
                bad = ~empty & (x.is_infinite() | (x <= 0))
            else:
                bad = ~empty & (x.is_infinite() | (x < 0))
            checks.append((column, bad | _not_a_number(df, column, x), expected))
            if df.schema[column] not in _NUMBER_TYPES:
                rewrites.append((None, x.alias(column)))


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
                  rewrites: list) -> None:
    """The checks of a file without a `datetime` column, whose time is built from ActionDay,
    UpdateTime (an hour of one digit reads as well, and is handed on with two) and
    UpdateMillisec; the built time is among the rewrites."""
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
    stamp = day.str.strptime(pl.Date, "%Y%m%d").dt.combine(time) + pl.duration(milliseconds=ms)
    rewrites.append((None, stamp.alias("datetime")))


def _text_stamps(column: pl.Series) -> pl.Series:
    """Date-time text (see _STAMP) as exchange time: a time with an offset from UTC is converted,
    one without is exchange time already; null where a cell is not such text or names no real day.
    The pattern tells the text that is; each form of it is then parsed by polars at once, the form
    of the first such cell first (a file seldom mixes them) and the others on the cells left."""
    text = column.str.strip_chars()
    readable = text.str.contains(f"^{_STAMP}$").fill_null(False)
    out = pl.Series("datetime", [], pl.Datetime("us")).extend_constant(None, text.len())
    left = readable.arg_true()
    if not left.len():
        return out
    first = re.fullmatch(_STAMP, text[left[0]])
    forms = sorted(((day, between, zone) for day in ("%Y-%m-%d", "%Y%m%d") for between in (" ", "T")
                    for zone in ("", "Z", "z", "%#z")),
                   key=lambda form: form != (_day_form(first["day"]), first["between"], _zone_form(first["zone"])))
    for day, between, zone in forms:
        part = text if left.len() == text.len() else text.gather(left)
        got = part.str.strptime(pl.Datetime("us"), f"{day}{between}%H:%M:%S%.f{zone}", strict=False)
        if zone == "%#z":
            got = got.dt.convert_time_zone(_EXCHANGE_ZONE).dt.replace_time_zone(None)
        elif zone:
            got = got + _dt.timedelta(hours=8)
        done = got.is_not_null()
        if part is text and done.all():
            return got.alias("datetime")
        out.scatter(left.filter(done), got.filter(done))
        left = left.filter(~done)
        if not left.len():
            break
    return out


def _day_form(day: str) -> str:
    return "%Y-%m-%d" if "-" in day else "%Y%m%d"


def _zone_form(zone: str | None) -> str:
    return "%#z" if zone and zone not in "Zz" else (zone or "")


def _checked_datetime(df: pl.DataFrame, origin: str, checks: list, rewrites: list) -> None:
    """The checks of a file's own `datetime` column: date-times, or text that reads as one (see
    _STAMP). A column with a time zone, and text with an offset from UTC, are converted to
    exchange time; one without a zone is exchange time. Handed on as date-times without a zone,
    in microseconds."""
    column = pl.col("datetime")
    dtype = df.schema["datetime"]
    if dtype == pl.String:
        stamp = pl.lit(_text_stamps(df.get_column("datetime")))
        checks.append(("datetime", stamp.is_null(), f"须为日期时间 ({_STAMP_FORMS})"))
    elif isinstance(dtype, pl.Datetime) or dtype == pl.Null:
        stamp = column.cast(pl.Datetime("us")) if dtype == pl.Null else column
        if getattr(dtype, "time_zone", None) is not None:
            stamp = stamp.dt.convert_time_zone(_EXCHANGE_ZONE).dt.replace_time_zone(None)
        if getattr(dtype, "time_unit", None) != "us":
            stamp = stamp.dt.cast_time_unit("us")
        checks.append(("datetime", column.is_null(), "须为日期时间"))
    else:
        raise BackTestInputError(f"{origin}: datetime 列不是日期时间: {dtype}")
    if dtype != pl.Datetime("us"):
        rewrites.append((None, stamp.alias("datetime")))


def _weekday_before(trading_day: pl.Expr) -> pl.Expr:
    """The weekday before a trading day (Friday for Monday)."""
    weekday = trading_day.dt.weekday()
    return trading_day - pl.duration(days=pl.when(weekday == 1).then(3).when(weekday == 7).then(2).otherwise(1))


def _night_evenings(frames: list) -> pl.DataFrame:
    """The evening each trading day of the data opens its night on: the trading day before it
    among those the data holds (every file's, every instrument's), since no night opens on a
    holiday (Friday's evening for a Tuesday after a Monday holiday); the weekday before it where
    the data holds no earlier day. Columns trading_day, evening and by_weekday (which rule)."""
    days = pl.concat([f.lazy().select(pl.col("TradingDay").unique()) for f in frames]).unique() \
        .select(pl.col("TradingDay").str.strptime(pl.Date, "%Y%m%d").alias("trading_day")).sort("trading_day")
    before = pl.col("trading_day").shift(1)
    return days.with_columns(before.fill_null(_weekday_before(pl.col("trading_day"))).alias("evening"),
                             before.is_null().alias("by_weekday")).collect()


def _moved(df: pl.DataFrame, moved: pl.DataFrame) -> pl.DataFrame:
    """The frame with the rows at moved["index"] put at moved["to"] (the same time of day on
    another day), and their ActionDay (where the file has one as text) that day too, as a live
    quote carries the day it was handled. Only the moved rows are written."""
    index, to = moved.get_column("index"), moved.get_column("to")
    columns = [df.get_column("datetime").clone().scatter(index, to)]
    if df.schema.get("ActionDay") == pl.String:
        columns.append(df.get_column("ActionDay").clone().scatter(index, to.dt.strftime("%Y%m%d")))
    return df.with_columns(columns)


def _night_rows(df: pl.DataFrame, evenings: pl.DataFrame, *columns: pl.Expr) -> pl.LazyFrame:
    """The rows of a night's hours (from 18:00, or before 06:00), with their index in the frame,
    hour, day, TradingDay as a date, the evening its night opens on (see _night_evenings), and
    `columns`."""
    hour = pl.col("datetime").dt.hour()
    return df.lazy().select(pl.int_range(pl.len(), dtype=pl.UInt32).alias("index"), pl.col("datetime"),
                            pl.col("TradingDay"), *columns) \
        .filter((hour >= _EVENING_FROM) | (hour < _NIGHT_UNTIL)) \
        .with_columns(hour.alias("hour"), pl.col("datetime").dt.date().alias("day"),
                      pl.col("TradingDay").str.strptime(pl.Date, "%Y%m%d").alias("trading_day")) \
        .with_columns(pl.col("trading_day").replace_strict(evenings["trading_day"], evenings[c]).alias(c)
                      for c in ("evening", "by_weekday"))


def _evening_rule(by_weekday: bool, evening: _dt.date) -> str:
    """How the evening a night opens on was found, as the warnings say it."""
    if by_weekday:
        return f"数据中没有更早的交易日, 取交易日前一个工作日 {evening:%Y%m%d}"
    return f"数据中的前一交易日 {evening:%Y%m%d}"


def _night_key() -> pl.Expr:
    """An instrument's night: its id and TradingDay."""
    return pl.concat_str(["InstrumentID", "TradingDay"], separator="\x00").alias("key")


def _nights_on_their_evening(frames: list, evenings: pl.DataFrame) -> pl.DataFrame:
    """The instruments' nights that have evening ticks (from 18:00) dated the evening they open
    on: their key (see _night_key), and the first such tick's file and row."""
    return pl.concat([_night_rows(f, evenings, pl.col("InstrumentID"), pl.col(_FILE), pl.col(_ROW))
                      .filter((pl.col("hour") >= _EVENING_FROM) & (pl.col("day") == pl.col("evening")))
                      .select(_night_key(), _FILE, _ROW) for f in frames]) \
        .group_by("key", maintain_order=True).first().collect()


def _night_ticks(df: pl.DataFrame, origin: str, built: bool, evenings: pl.DataFrame, on_evening: pl.DataFrame,
                 files: list) -> pl.DataFrame:
    """Night ticks put on the day their TradingDay says (see _night_evenings), each kind said once
    per instrument and rule naming the file and rows: an evening tick (from 18:00) dated its
    trading day goes to the evening the night opens; a tick after midnight, to the day after that
    evening, when it is dated its trading day (it moves only where that evening is not the day
    before: Saturday after a Friday evening) or that evening (as some recorders write it; told by
    its TradingDay alone, so a night without evening ticks, or a data set that starts after
    midnight, reads as one with them). An evening tick dated its trading day whose night has
    evening ticks dated that evening too (`on_evening`, see _nights_on_their_evening) is not one:
    a night has one evening, so its TradingDay does not fit its time. It stays as recorded, is
    said once per instrument naming both rows, and marked _NAMED."""
    name = "ActionDay" if built else "datetime"
    hour, day, trading_day, evening = pl.col("hour"), pl.col("day"), pl.col("trading_day"), pl.col("evening")
    after = evening + pl.duration(days=1)
    two = _night_key().is_in(on_evening["key"].implode())
    kind = pl.when(hour >= _EVENING_FROM).then(pl.when(day == trading_day).then(
        pl.when(two).then(pl.lit(_TWO_EVENINGS)).otherwise(pl.lit(_TRADING_DATED_EVENING)))) \
        .when(hour < _NIGHT_UNTIL).then(
            pl.when((day == trading_day) & (after != trading_day)).then(pl.lit(_TRADING_DATED_AFTER))
            .when(day == evening).then(pl.lit(_EVENING_DATED)))
    to = pl.when(kind == _TRADING_DATED_EVENING).then(evening).when(kind != _TWO_EVENINGS).then(after)
    moved = _night_rows(df, evenings, pl.col("InstrumentID")) \
        .select("index", "InstrumentID", "TradingDay", "evening", "by_weekday", _night_key(), kind.alias("kind"),
                to.dt.combine(pl.col("datetime").dt.time(), "us").alias("to")) \
        .filter(pl.col("kind").is_not_null()).collect()
    if not moved.height:
        return df
    said = moved.group_by("kind", "InstrumentID", "by_weekday", maintain_order=True) \
        .agg(pl.len(), pl.col("index").first() + 1, pl.col("TradingDay", "evening", "to", "key").first()) \
        .sort("kind", "by_weekday", maintain_order=True)
    for what, iid, weekday, n, row, trading, evening_day, when, key in said.iter_rows():
        rule = _evening_rule(weekday, evening_day)
        if what == _TWO_EVENINGS:
            other = on_evening.row(by_predicate=pl.col("key") == key, named=True)
            text = (f"有 {n} 行夜盘行情 (18:00 起) 的 {name} 是其交易日 (第一处在第 {row} 行, 交易日 {trading}), "
                    f"而这一交易日的夜盘已有记在开盘那晚 ({evening_day:%Y%m%d}) 的行情 ({files[other[_FILE]]} "
                    f"第 {other[_ROW] + 1} 行数据): 一个交易日的夜盘只有一个晚上, 这些行的 TradingDay 与时间不符, "
                    f"按记录的时间回放, 不移动; 请检查这些行的交易日")
        elif what == _TRADING_DATED_EVENING:
            text = (f"有 {n} 行夜盘行情 (18:00 起) 的 {name} 是其交易日 (第一处在第 {row} 行, 交易日 {trading}), "
                    f"按夜盘开盘的晚上 ({rule}) 回放, 排在前一交易日的日盘之后")
        elif what == _TRADING_DATED_AFTER:
            text = (f"有 {n} 行午夜后的夜盘行情的 {name} 是其交易日 (第一处在第 {row} 行, 交易日 {trading}), "
                    f"按夜盘开盘次日 ({when:%Y%m%d}; 夜盘开盘的晚上为{rule}) 回放, 排在当晚的行情之后")
        else:
            text = (f"有 {n} 行午夜后的夜盘行情的 {name} 是前一晚的日期 (第一处在第 {row} 行, 交易日 {trading}; "
                    f"夜盘开盘的晚上为{rule}), 按次日回放 ({name} 加一天), 排在当晚的行情之后")
        warnings.warn(f"{origin}: 合约 {iid} {text}", BackTestInputWarning, stacklevel=4)
    kept = moved.filter(pl.col("kind") == _TWO_EVENINGS).get_column("index")
    if kept.len():
        df = df.with_columns(pl.col(_NAMED) | pl.int_range(pl.len(), dtype=pl.UInt32).is_in(kept.implode()))
        moved = moved.filter(pl.col("kind") != _TWO_EVENINGS)
    return _moved(df, moved) if moved.height else df


def _late_day_rows(frames: list, files: list, built: list) -> list:
    """Day-session rows (06:00 to 18:00) whose day is after their TradingDay: a day session's
    trading day is its own day, so no night rule can explain them and none moves them. Where the
    instrument has no day-session row dated rightly on that day (a whole trading day written
    with another day's TradingDay) the data is refused: its night would read as another rule's
    and be moved to another evening, and its fills booked to another day. Otherwise (a stray row,
    an hour of them) they are replayed as recorded and warned about once per file and
    instrument, naming the first row. Returns the frames with the column _NAMED true on those
    rows, which the warnings of a TradingDay that goes back leave to this one."""
    hour = pl.col("datetime").dt.hour()
    day, trading_day = pl.col("day"), pl.col("trading_day")
    plans = []
    for f in frames:
        rows = f.lazy().filter((hour >= _NIGHT_UNTIL) & (hour < _EVENING_FROM)) \
            .select(_ROW, "InstrumentID", "TradingDay", pl.col("datetime").dt.date().alias("day"),
                    pl.col("TradingDay").str.strptime(pl.Date, "%Y%m%d").alias("trading_day"))
        plans += [rows.filter(day == trading_day).select("InstrumentID", "day").unique(),
                  rows.filter(day > trading_day)]
    found = pl.collect_all(plans)
    right, late = pl.concat(found[0::2]).unique(), found[1::2]
    for k, rows in enumerate(late):
        name = "ActionDay" if built[k] else "datetime"
        whole = rows.join(right, on=["InstrumentID", "day"], how="anti")
        if whole.height:
            iid, on, trading = whole["InstrumentID"][0], whole["day"][0], whole["TradingDay"][0]
            those = whole.filter((pl.col("InstrumentID") == iid) & (day == on))
            raise BackTestInputError(
                f"{files[k]}: 合约 {iid} 在 {on:%Y%m%d} 的日盘行情 (06:00 至 18:00) 没有一行的 TradingDay 是这一天: "
                f"{those.height} 行 (第 {those[_ROW][0] + 1} 至 {those[_ROW][-1] + 1} 行数据) 的 {name} 晚于其 "
                f"TradingDay (交易日 {trading}); 日盘行情的交易日就是它的日期, 整个交易日的 TradingDay 写成了更早的"
                f"交易日, 照读会把它的夜盘放到另一个晚上、成交记到另一个交易日; 请改正这些行的 TradingDay")
    out = []
    for k, (frame, rows) in enumerate(zip(frames, late)):
        name = "ActionDay" if built[k] else "datetime"
        said = rows.group_by("InstrumentID", maintain_order=True) \
            .agg(pl.len(), pl.col(_ROW).first() + 1, pl.col("day", "TradingDay").first())
        for iid, n, row, on, trading in said.iter_rows():
            warnings.warn(f"{files[k]}: 合约 {iid} 有 {n} 行日盘行情 (06:00 至 18:00) 的 {name} 晚于其 TradingDay "
                          f"(第一处在第 {row} 行数据, {name} {on:%Y%m%d}, 交易日 {trading}); 日盘行情的交易日就是"
                          f"它的日期, 这些行的 TradingDay 写错了: 按记录的时间回放, 不移到别处, 也不另起结果表的一天",
                          BackTestInputWarning, stacklevel=4)
        out.append(frame.with_columns(pl.col(_ROW).is_in(rows[_ROW].implode()).alias(_NAMED)))
    return out


def _where(rows: pl.DataFrame, k: int, files: list) -> str:
    """Row k of `rows` as the warnings name it: file, row in it, trading day and time."""
    return (f"{files[rows[_FILE][k]]} 第 {rows[_ROW][k] + 1} 行数据 (交易日 {rows['TradingDay'][k]}, "
            f"时间 {rows['datetime'][k]})")


def _trading_day_back(part: pl.DataFrame, iid: str, files: list) -> None:
    """Says where an instrument's TradingDay goes back in replay order (its rows sorted by time):
    a day the night rules could not place, or a row dated wrongly. `part` carries each row's
    file (its index in `files`) and row in it in the columns _FILE and _ROW; rows already named
    by their cause (_NAMED) are left out."""
    part = part.filter(~pl.col(_NAMED))
    trading = part.get_column("TradingDay")
    back = (trading < trading.shift(1)).arg_true()
    if not back.len():
        return
    at = back[0]
    warnings.warn(f"合约 {iid} 的 TradingDay 按回放的时间顺序有 {back.len()} 处后退, 第一处: {_where(part, at, files)} "
                  f"排在 {_where(part, at - 1, files)} 之后; 请检查这些行的日期和交易日", BackTestInputWarning,
                  stacklevel=4)


def _instruments_disagree(frames: list, files: list) -> None:
    """Says, once per instrument, where its TradingDay is older than one another instrument had
    already reached by then (every instrument trades the same trading day at one time): the first
    such row and the row where the other instrument reached its day, naming file, row, trading day
    and time. Only a day that its instrument never goes back from counts as reached (a row its own
    later rows contradict is warned as going back), and rows already named by their cause
    (_NAMED) are left out. `frames` hold one instrument's rows each, sorted by time."""
    if len(frames) < 2:
        return
    day = pl.col("day")
    rows = [f.lazy().filter(~pl.col(_NAMED))
            .select("InstrumentID", "TradingDay", "datetime", _FILE, _ROW,
                    pl.col("TradingDay").cast(pl.Int64).alias("day"))
            .with_columns(own=day.cum_max().shift(1)) for f in frames]
    # Where each instrument's day changes, and of those the days it never goes back from; the
    # first row of each such day, in time order: what is reached by when.
    changes = [r.filter(day.ne_missing(day.shift(1))).filter(day <= day.cum_min(reverse=True)) for r in rows]
    firsts = pl.concat([c.group_by("day").agg(pl.all().first()) for c in changes]) \
        .sort("datetime", maintain_order=True).with_columns(reached=day.cum_max()).collect()
    reached = firsts.lazy().select("datetime", "reached")
    found = pl.collect_all([
        r.join_asof(reached, on="datetime", strategy="backward")
        .filter((day < pl.col("reached")) & (pl.col("own").is_null() | (day >= pl.col("own"))))
        .select(pl.len(), pl.all().first()) for r in rows])
    for got in found:
        if not got["len"][0]:
            continue
        first = firsts.filter(day == got["reached"][0]).head(1)
        warnings.warn(f"合约 {got['InstrumentID'][0]} 有 {got['len'][0]} 行的 TradingDay 早于别的合约同一时刻已到的交易日, "
                      f"第一处: {_where(got, 0, files)}, 而合约 {first['InstrumentID'][0]} 在 {_where(first, 0, files)} 起"
                      f"已是交易日 {first['TradingDay'][0]}; 同一时刻各合约的交易日相同, 这些行按记录的时间回放; "
                      f"请检查这些行的交易日", BackTestInputWarning, stacklevel=4)


def _checked_rows(df: pl.DataFrame, origin: str, infos: dict, infos_origin: str) -> pl.DataFrame:
    """Every value the session reads of a quote source, checked in one pass over its columns
    and handed on read one way (see the checks above); a row that fails is refused by name. Its
    night ticks are placed once every file is read (see _night_ticks)."""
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
    _checked_day(df, "TradingDay", days["TradingDay"], "交易日", checks, rewrites)
    if built:
        _checked_time(df, origin, days, checks, facts, rewrites)
    else:
        _checked_datetime(df, origin, checks, rewrites)
    values = _refuse_first(df, origin, checks, facts)
    return _run(df, "with_columns", [e for fact, e in rewrites if fact is None or values[fact]])


def _writable_folder(folder: str) -> None:
    try:
        os.makedirs(folder, exist_ok=True)
        with tempfile.TemporaryFile(dir=folder):
            pass
    except OSError as e:
        raise BackTestInputError(f"结果文件夹 {folder} 无法写入: {e}") from e


def _checked(df: pl.DataFrame, origin: str, infos: dict, infos_origin: str) -> tuple[pl.DataFrame, bool]:
    """The checked rows, and whether their times were built from ActionDay (no datetime column)."""
    for column in _DRIVER_COLUMNS:
        if column in df.columns:
            # As the strategy got them, saved quotes carry the time the driver gives each row:
            # replaced by that time, they replay as they were first replayed.
            warnings.warn(f"{origin}: 列 {column} 是回测给每行行情加的时间 (成交行与结果行的时间"
                          f"取自它); 文件中的这一列不读, 以每行的时间代替", BackTestInputWarning,
                          stacklevel=4)
            df = df.drop(column)
    missing = [c for c in QUOTE_COLUMNS if c not in df.columns]
    if missing:
        raise BackTestInputError(f"{origin}: 行情缺少列 {', '.join(missing)}")
    if df.height == 0:
        raise BackTestInputError(f"{origin}: 行情文件没有数据行")
    df = df.with_columns(pl.col("InstrumentID").cast(pl.String))
    return _checked_rows(df, origin, infos, infos_origin), "datetime" not in df.columns


def _as_float(value):
    """A field's value as a float, None when it does not read as one."""
    if isinstance(value, bool):
        return None
    try:
        return float(value.strip() if isinstance(value, str) else value)
    except (TypeError, ValueError):
        return None


def _no_field(value) -> bool:
    """A margin field's value that is none: null, empty text, or NaN (as pandas writes a blank
    cell, in JSON or CSV alike)."""
    if isinstance(value, str):
        return value.strip().lower() in ("", "nan")
    return value is None or isinstance(value, float) and math.isnan(value)


def _live_record(info: dict, where: str) -> None:
    """Refuses a future's entry in the live session's form: one whose margin ratios
    (LIVE_MARGIN_FIELDS) are not what the back-test books, a margin ratio (by money, or the
    instrument table's) other than its OpenRatioByMoney or a margin per lot; a field without a
    value (see _no_field) is one the entry does not have. Such an entry holds fee rates under OpenRatioByMoney and
    OpenRatioByVolume, and the back-test would book the fee by money as the margin ratio. An entry
    of the back-test's own form may carry the fields with the values it books (the sample file
    does)."""
    for f in LIVE_MARGIN_FIELDS:
        if f in info and _no_field(info[f]):
            del info[f]
    held = [f for f in LIVE_MARGIN_FIELDS if f in info]
    if not held:
        return
    booked = _as_float(info.get("OpenRatioByMoney"))
    # A ratio (by money, or the table's) as the margin ratio booked, one per lot as none.
    differs = [f for f in held if (0.0 if f.endswith("ByVolume") else booked) != _as_float(info[f])]
    if not differs:
        return
    shown = ", ".join(f"{f}={info[f]!r}" for f in held)
    rates = ", ".join(f"{f}={info[f]!r}" if f in info else f"{f} 缺" for f in FUTURE_RATE_FIELDS)
    raise BackTestInputError(
        f"{where}是实盘会话的合约信息 (get_symbol_info 的记录): 保证金率在 {shown}, "
        f"{rates} 是手续费率; 回测不读 {', '.join(LIVE_MARGIN_FIELDS)}, 只读 OpenRatioByMoney 作为多空两边按金额的"
        f"保证金率 (保证金 = OpenRatioByMoney × 手数 × 开仓价 × VolumeMultiple, 不收按金额的手续费), "
        f"OpenRatioByVolume 作为每手手续费 (开仓、平仓、平今相同), 照读会把手续费率当作保证金率; "
        f"请按回测的写法改写: OpenRatioByMoney 写保证金率, OpenRatioByVolume 写每手手续费, "
        f"并删去 {', '.join(differs)}")


def _check_instruments(infos: dict, info_rows: dict, infos_origin: str, per_instrument: dict,
                       origins: dict) -> None:
    for iid, info in infos.items():
        row = info_rows.get(iid)
        where = f"{infos_origin}: 合约 {iid} " + (f"第 {row} 行数据" if row else "")
        missing = [f for f in INSTRUMENT_FIELDS if info.get(f) in (None, "")]
        if missing:
            raise BackTestInputError(f"{infos_origin}: 合约 {iid} 的信息缺少 {', '.join(missing)}")
        option = _is_option(info.get("OptionsType"))
        # Before the rate fields are asked for: a live record without them is still named as one.
        if not option:
            _live_record(info, where)
        needed = OPTION_RATE_FIELDS if option else FUTURE_RATE_FIELDS
        missing = [f for f in needed if info.get(f) is None]
        if missing:
            kind = "期权" if option else "合约"
            raise BackTestInputError(f"{infos_origin}: {kind} {iid} 缺少保证金/手续费字段 "
                                     f"{', '.join(missing)}")
        # The session reads these as numbers at every quote and fill.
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
        unknown = [leg for leg in legs if leg not in infos]
        if unknown:
            raise BackTestInputError(f"{infos_origin}: 组合合约 {iid} 的腿 "
                                     f"{', '.join(unknown)} 不在合约信息中")


class QuoteInput(NamedTuple):
    """What the driver replays: the instrument table, the span, each instrument's rows in it, and
    each instrument's trading sessions (read from all its product's rows, whatever the span)."""
    symbol_infos: dict
    start_datetime: _dt.datetime
    end_datetime: _dt.datetime
    data_dfs: list
    trading_sessions: dict


def read_input(quotes, symbol_infos, start_datetime, end_datetime) -> QuoteInput:
    """The quotes and instruments of a back-test, checked, within the replayed span (see BackTest)."""
    infos, info_rows = _load_symbol_infos(symbol_infos)
    infos_origin = "symbol_infos" if isinstance(symbol_infos, Mapping) else str(symbol_infos)
    sources = quotes if isinstance(quotes, (list, tuple)) else [quotes]
    if not sources:
        raise BackTestInputError("没有行情数据")
    # Each source's frame keeps its own columns; the instruments are split out of them, in the
    # order they first come in the list of files (which orders the quotes of one instant).
    per_instrument: dict[str, pl.DataFrame] = {}
    origins: dict[str, list[str]] = {}
    files = [_origin(src) for src in sources]
    # Every file is read before any night is placed: a night opens on the evening of the trading
    # day before it that the data holds, whichever file holds that day. `built`: whether a file's
    # times were built from its ActionDay (it had no datetime column).
    read = [_checked(_read_quotes(src), files[k], infos, infos_origin) for k, src in enumerate(sources)]
    frames, built = [f for f, _ in read], [b for _, b in read]
    del read
    # Each row's file and place in it, for the warnings that name rows (dropped after them).
    frames = _late_day_rows([f.with_row_index(_ROW).with_columns(pl.lit(k, pl.UInt32).alias(_FILE))
                             for k, f in enumerate(frames)], files, built)
    evenings = _night_evenings(frames)
    on_evening = _nights_on_their_evening(frames, evenings)
    for k in range(len(frames)):
        frame, frames[k] = frames[k], None
        frame = _night_ticks(frame, files[k], built[k], evenings, on_evening, files)
        for (iid,), part in frame.group_by("InstrumentID", maintain_order=True):
            have = per_instrument.get(iid)
            per_instrument[iid] = part if have is None else pl.concat([have, part], how="diagonal_relaxed")
            origins.setdefault(iid, []).append(files[k])
        del frame
    _check_instruments(infos, info_rows, infos_origin, per_instrument, origins)
    # Before the span is cut: the hours are the data's, not the replayed span's.
    sessions = product_sessions(per_instrument, infos)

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

    data_dfs = []
    before_end = pl.col("datetime") < end if whole_day else pl.col("datetime") <= end
    for iid, part in per_instrument.items():
        part = (part.filter((pl.col("datetime") >= start) & before_end)
                .sort("datetime", maintain_order=True))
        # The replay has one step per instant: of the ticks that share a time it keeps the
        # last, as a feed would show it, and says how many it left out.
        repeats = part.height - part["datetime"].n_unique()
        if repeats:
            warnings.warn(f"{', '.join(origins[iid])}: 合约 {iid} 有 {repeats} 行与同合约另一行时间相同, "
                          f"同一时刻只回放最后一行", BackTestInputWarning, stacklevel=3)
            part = part.unique(subset="datetime", keep="last", maintain_order=True)
        if part.height:
            _trading_day_back(part, iid, files)
            data_dfs.append(part)
    _instruments_disagree(data_dfs, files)
    data_dfs = [part.drop(_FILE, _ROW, _NAMED) for part in data_dfs]
    if not data_dfs:
        raise BackTestInputError(f"{start} 至 {end} 之间没有行情")
    return QuoteInput(infos, start, end, data_dfs, sessions)
