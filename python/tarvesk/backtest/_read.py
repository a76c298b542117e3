"""Reading a back-test's quote files (CSV, Parquet or frames) into typed columns: every value
the session reads checked and read one way, or refused naming file, row and column."""
from __future__ import annotations

import datetime as _dt
import math
import re
from decimal import Decimal, InvalidOperation
from pathlib import Path

import polars as pl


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
_TEXT_COLUMNS = ("InstrumentID", "TradingDay", "ActionDay", "UpdateTime", "ExchangeID",
                 "ExchangeInstID", "ProductID", "OptionsType", "ProductClass", "ExpireDate",
                 "UnderlyingInstrID", "CreateDate", "OpenDate", "StartDelivDate", "EndDelivDate")


class BackTestInputError(ValueError):
    """Input the driver cannot replay; raised before any session starts."""


class BackTestInputWarning(UserWarning):
    """Input the driver replays, but not quite as recorded (each kind said once per load, with
    the number of places it concerns and the first few)."""


def _place(file: str, row: int, iid: str) -> str:
    """A row of a file (from 1) as a warning lists it among the places of its kind."""
    return f"{file} 第 {row} 行数据 (合约 {iid})"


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
_TEXT_TYPES = dict.fromkeys(_TEXT_COLUMNS, pl.String)
# The rows polars tells a CSV column's type by (read_csv's infer_schema_length).
_TYPED_FROM = 100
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
# from the moment the files are read (see _input._one_frame); no file's column is named so.
_FILE, _ROW = "\x00file", "\x00row"
# The column that marks rows a warning has named by their cause (see _misdated_day_rows).
_NAMED = "\x00named"
# Rows from which the checks' expressions are planned before they run (see _run).
_PLANNED_FROM = 100_000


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
    if _holds_nothing(path):
        raise BackTestInputError(f"{path}: 文件是空的")
    if suffix == ".csv":
        return _read_text_csv(path)
    try:
        return pl.read_parquet(path)
    except pl.exceptions.PolarsError as e:
        raise BackTestInputError(f"{path}: 无法读取: {e}") from e


def _holds_nothing(path: Path) -> bool:
    """Whether a file is empty or holds only blank lines (what polars writes for an empty frame),
    which no reader can tell a header from. Read up to its first other byte: a file of rows
    costs one short read."""
    with path.open("rb") as f:
        while chunk := f.read(1 << 16):
            if chunk.strip():
                return False
    return True


def _blank_tail(path: Path) -> int:
    """How many blank lines (or lines of blanks) end a file that holds something else: an editor's
    or an export's trailing empty lines, which polars reads as rows of nothing. Read from its end
    a piece at a time, up to its last other byte."""
    with path.open("rb") as f:
        end = f.seek(0, 2)
        tail = b""
        while end > 0 and not tail.strip():
            start = max(0, end - (1 << 16))
            f.seek(start)
            tail = f.read(end - start) + tail
            end = start
    kept = tail.rstrip()
    # The lines after the last one with anything on it, the line break that ends it aside.
    return tail[len(kept):].count(b"\n") - 1 + (not tail.endswith(b"\n"))


def _read_text_csv(path: Path) -> pl.DataFrame:
    """A CSV file whose ids, days and times stay text whatever they look like ("20240305",
    "0930"). A file that is not UTF-8, and a blank line or a line of more or fewer fields than the
    header, are refused naming the row."""
    try:
        # The types are told by the first rows, as a bare read tells them; only a file whose later
        # rows contradict them (a parse error), or whose first rows tell nothing, is read again
        # with every row looked at.
        df = pl.read_csv(path, schema_overrides=_TEXT_TYPES)
        if _types_untold(df):
            df = pl.read_csv(path, schema_overrides=_TEXT_TYPES, infer_schema_length=None)
    except pl.exceptions.PolarsError:
        try:
            df = pl.read_csv(path, schema_overrides=_TEXT_TYPES, infer_schema_length=None)
        except pl.exceptions.PolarsError as e:
            raise _unreadable(path, e) from e
    # Blank lines at the end are no rows: polars reads each as a row whose last cell is empty.
    tail = _blank_tail(path)
    if tail and df.height >= tail and df.tail(tail).get_column(df.columns[-1]).null_count() == tail:
        df = df.head(df.height - tail)
    else:
        tail = 0
    # A blank or short line reads as a row whose last cell is empty, as does a row that leaves
    # that cell empty: only then are the fields of each line counted.
    if df.height and df.get_column(df.columns[-1]).null_count():
        ragged = _ragged_line(path, df.height, tail)
        if ragged:
            raise BackTestInputError(ragged)
    # A float column with an infinity holds text that reads as more than the largest double: the
    # mark with 15 or 16 digits, or a value to refuse as the file writes it. Such a column is read
    # again as text, which the checks read as numbers. Told by its greatest and least value (NaN
    # is not counted), which costs no planned pass over the frame.
    floats = [df.get_column(c) for c, t in df.schema.items() if t == pl.Float64] if df.height else []
    texts = [s.name for s in floats if any(v is not None and math.isinf(v) for v in (s.max(), s.min()))]
    if texts:
        df = df.with_columns(pl.read_csv(path, columns=texts, schema_overrides=dict.fromkeys(texts, pl.String),
                                         infer_schema_length=0))
    return df


def _types_untold(df: pl.DataFrame) -> bool:
    """Whether a column read as text may hold numbers its first rows did not show: one of a long
    file whose first _TYPED_FROM cells are empty and some later one is not (a column empty
    throughout, as depth levels a feed does not fill often are, reads alike either way)."""
    if df.height <= _TYPED_FROM:
        return False
    return any(t == pl.String and c not in _TEXT_TYPES and 0 < (column := df.get_column(c)).null_count() < df.height
               and column.head(_TYPED_FROM).null_count() == _TYPED_FROM for c, t in df.schema.items())


def _unreadable(path: Path, error: Exception) -> BackTestInputError:
    """Why polars could not read a CSV file, with the row where the reason can be found."""
    data = path.read_bytes()
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as e:
        return BackTestInputError(f"{path}: {_where_in_file(data, e.start)}不是 UTF-8 编码的文本 "
                                  f"(字节 0x{data[e.start]:02x}); 文件须为 UTF-8 编码, "
                                  f"GBK 等编码的文件请先另存为 UTF-8")
    return BackTestInputError(_ragged_line(path, None, _blank_tail(path)) or f"{path}: 无法读取: {error}")


def _where_in_file(data: bytes, offset: int, rows: bool = True) -> str:
    """Where a byte is: its row of a file of rows under a header, its line and offset."""
    line = data.count(b"\n", 0, offset) + 1
    what = ("表头 " if line == 1 else f"第 {line - 1} 行数据 ") if rows else ""
    return f"{what}(文件第 {line} 行, 字节偏移 {offset}) "


def _ragged_line(path: Path, rows: int | None, tail: int = 0) -> str | None:
    """The refusal of the first blank line (or line of blanks), or line of more or fewer fields
    than the header, of a CSV file, the `tail` blank lines that end it aside; None when there is
    none. Fields are told by the commas outside quotes; a file of another number of lines than
    `rows` + 1 has a quoted field over several lines and is not judged by its lines."""
    line = pl.col("line")
    fields = pl.read_csv(path, has_header=False, separator="\x1f", quote_char=None, schema={"line": pl.String}) \
        .select(pl.when(line.str.strip_chars() != "")
                .then(line.str.replace_all('"[^"]*"', "").str.count_matches(",", literal=True) + 1)) \
        .to_series()
    fields = fields.head(fields.len() - tail)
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


def _as_float(value):
    """A field's value as a float, None when it does not read as one."""
    if isinstance(value, bool):
        return None
    try:
        return float(value.strip() if isinstance(value, str) else value)
    except (TypeError, ValueError):
        return None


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


def _number_type(dtype: pl.DataType, column: str, origin: str) -> None:
    """Refuses a column of numbers whose type holds none (text is read as numbers)."""
    if not (dtype == pl.String or dtype == pl.Null or dtype.is_numeric()):
        raise BackTestInputError(f"{origin}: 行情列 {column} 的类型是 {dtype}, 须为数字")


def _as_number(df: pl.DataFrame, column: str) -> pl.Expr:
    """The column as floats, null where a cell is empty or is text that does not read as a number
    (text that does counts as that number). The no-value mark is still in it: see _no_value. Its
    type is one _number_type lets through."""
    dtype = df.schema[column]
    if dtype == pl.String:
        text = pl.col(column).str.strip_chars()
        # The mark written with 15 or 16 digits reads as infinity: it is read as the mark.
        beyond = df.select(text.filter(text.cast(pl.Float64, strict=False).is_infinite()).unique()).to_series()
        marks = [t for t in beyond.to_list() if _marker_text(t)]
        if marks:
            text = text.replace(marks, repr(_NO_VALUE))
        return text.cast(pl.Float64, strict=False)
    return pl.col(column).cast(pl.Float64)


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
    if df.height < _PLANNED_FROM:
        return getattr(df, method)(exprs)
    made = df.lazy().select(exprs).collect()
    if method == "select":
        return made
    # The frame's own columns kept as they are, the new ones in one piece each, so that every column
    # is in the same pieces: a planned with_columns would cut them all into the pieces it worked on,
    # and the steps after would put the whole frame together again, a copy each time.
    columns = dict(zip(df.columns, df.get_columns()))
    columns.update((c.name, c.rechunk() if c.n_chunks() > 1 else c) for c in made.get_columns())
    return pl.DataFrame(list(columns.values()))


def _refuse_first(df: pl.DataFrame, files: list, checks: list, facts: dict) -> tuple[dict, tuple | None]:
    """checks: (column, the expression true on its bad rows, what the column must hold: text, or a
    function of the file's place in `files` that gives it). Looks at every column of the files in
    `df` (in their order, each row's file and place in it in _FILE and _ROW), and works out the
    facts (name -> expression of one value), in one pass. Returns the facts' values, and the
    refusal of the first bad row (by the order of `checks` on a tie), naming its file, row,
    instrument, the column and the value found, as (its file's place, the error); None when every
    row is good."""
    # The files follow each other in their order: the first bad row is in the first bad file.
    firsts = [bad.arg_true().first().alias(f"check{k}") for k, (_, bad, _) in enumerate(checks)]
    found = _run(df, "select", firsts + [e.alias(f"fact{k}") for k, e in enumerate(facts.values())]).row(0)
    values = dict(zip(facts, found[len(checks):]))
    bad_rows = [(index, k) for k, index in enumerate(found[:len(checks)]) if index is not None]
    if not bad_rows:
        return values, None
    index, k = min(bad_rows)
    column, _, expected = checks[k]
    raw, iid = df.get_column(column)[index], df.get_column("InstrumentID")[index]
    at, row = df.get_column(_FILE)[index], df.get_column(_ROW)[index]
    who = f"合约 {iid} " if iid else ""
    expected = expected(at) if callable(expected) else expected
    return values, (at, BackTestInputError(f"{files[at]}: {who}第 {row + 1} 行数据的 {column} 为 {_shown(raw)}, "
                                           f"{expected}"))


def _checked_numbers(df: pl.DataFrame, checks: list, rewrites: list) -> None:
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
            x = _as_number(df, column)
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
    """The checks of a day column, given its distinct values (files hold few days, so they are
    read on their own): every row a date written YYYYMMDD or YYYY-MM-DD, and a column of a file
    in one of them (a row written otherwise than the file's first in the column is refused). The
    column is handed on as YYYYMMDD, so that the days of every file read alike. Returns its text
    as handed on."""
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
        # Each file's first date in either form sets the column's form in that file.
        is_dashed = cells.is_in(raw.filter(dashed).to_list())
        written = cells.is_in(raw.filter(compact | dashed).to_list())
        first_dashed = is_dashed.filter(written).first().over(_FILE)
        checks.append((column, written & (is_dashed != first_dashed), lambda at: (
            f"与本列第一个日期 {_first_written(df, at, cells, written)!r} 写法不同; "
            f"一个文件中一列的日期须用同一种写法 ({_DAY_FORMS})")))
    handed = text.zip_with(~dashed, text.str.replace_all("-", "", literal=True))
    changed = raw.ne_missing(handed) & (compact | dashed)
    if df.schema[column] == pl.String and not changed.any():
        return pl.col(column)
    day = cells.replace(raw.filter(changed).to_list(), handed.filter(changed).to_list())
    rewrites.append((None, day.alias(column)))
    return day


def _first_written(df: pl.DataFrame, at: int, cells: pl.Expr, written: pl.Expr) -> str:
    """The first date in either form of a day column in the file at `at`."""
    return df.filter(pl.col(_FILE) == at).select(cells.filter(written).first()).item()


def _checked_time(df: pl.DataFrame, days: dict, checks: list, facts: dict, rewrites: list) -> None:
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
        x = _as_number(df, "UpdateMillisec")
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


def _checked_datetime(df: pl.DataFrame, checks: list, rewrites: list) -> None:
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
    if dtype != pl.Datetime("us"):
        rewrites.append((None, stamp.alias("datetime")))


def _checked_rows(df: pl.DataFrame, files: list, built: bool, infos: dict,
                  infos_origin: str) -> tuple[pl.DataFrame | None, tuple | None]:
    """Every value the session reads of the quote files in `df` (files of one layout of columns,
    one after another in their order, each row's file and place in it in _FILE and _ROW; see
    _prepared), checked in one pass over its columns and handed on read one way (see the checks
    above). Returns the rows so read, or the refusal of the first row that fails, as (its file's
    place, the error). Their night ticks are placed once every file is read (see _night_ticks)."""
    day_columns = ["TradingDay", "ActionDay"] if built else ["TradingDay"]
    # Files hold few days: their distinct values are read first, and checked on their own.
    distinct = df.select([pl.col(c).cast(pl.String).unique(maintain_order=True).implode() for c in day_columns])
    days = dict(zip(day_columns, distinct.row(0)))
    checks, facts, rewrites = [], {}, []
    iid = pl.col("InstrumentID")
    checks.append(("InstrumentID", iid.is_null() | (iid.str.strip_chars() == ""), "须为合约代码"))
    checks.append(("InstrumentID", ~iid.is_in(list(infos)), f"不在合约信息 {infos_origin} 中"))
    _checked_numbers(df, checks, rewrites)
    _checked_day(df, "TradingDay", days["TradingDay"], "交易日", checks, rewrites)
    if built:
        _checked_time(df, days, checks, facts, rewrites)
    else:
        _checked_datetime(df, checks, rewrites)
    values, refusal = _refuse_first(df, files, checks, facts)
    if refusal:
        return None, refusal
    return _run(df, "with_columns", [e for fact, e in rewrites if fact is None or values[fact]]), None


def _prepared(df: pl.DataFrame, origin: str, at: int, said) -> tuple[pl.DataFrame, bool]:
    """A quote file's columns (the file at `at` in the list), before its values are checked with
    other files of the same columns (see _checked_rows): the columns the session reads there, and
    of a type that can hold them, or refused naming the file. Also whether its times are built from
    ActionDay (it has no datetime column). Its warnings go to `said` (see _input._Said)."""
    for column in _DRIVER_COLUMNS:
        if column in df.columns:
            # As the strategy got them, saved quotes carry the time the driver gives each row:
            # replaced by that time, they replay as they were first replayed.
            said.add(column, at, f"{origin}: 列 {column} 是回测给每行行情加的时间 (成交行与结果行的时间"
                                 f"取自它); 文件中的这一列不读, 以每行的时间代替", origin)
            df = df.drop(column)
    columns = set(df.columns)
    missing = [c for c in QUOTE_COLUMNS if c not in columns]
    if missing:
        raise BackTestInputError(f"{origin}: 行情缺少列 {', '.join(missing)}")
    if df.height == 0:
        raise BackTestInputError(f"{origin}: 行情文件没有数据行")
    if df.schema["InstrumentID"] != pl.String:
        df = df.with_columns(pl.col("InstrumentID").cast(pl.String))
    schema = df.schema
    built = "datetime" not in schema
    if built and "ActionDay" not in schema:
        raise BackTestInputError(f"{origin}: 缺少 datetime 列, 也缺少 ActionDay 列, 无法确定行情时间")
    for columns in (PRICE_COLUMNS, SIDE_PRICE_COLUMNS, SIZE_COLUMNS):
        for column in columns:
            if column in schema:
                _number_type(schema[column], column, origin)
    if built:
        if "UpdateMillisec" in schema:
            _number_type(schema["UpdateMillisec"], "UpdateMillisec", origin)
    else:
        dtype = schema["datetime"]
        if not (dtype == pl.String or dtype == pl.Null or isinstance(dtype, pl.Datetime)):
            raise BackTestInputError(f"{origin}: datetime 列不是日期时间: {dtype}")
    return df, built


# What the back-test cannot judge by a Volume that is not the trading day's running total: which
# rows show trades when the hours are read from a product's ticks (see _sessions), and whether a
# quote before the opening call auction shows a trade of its trading day (fill_decision.cpp).
_WITHOUT_VOLUME = "回测无法凭 Volume 分辨成交与报价"
_NO_VOLUME = ("由行情推断交易时段时不凭成交判断哪些行显示市场在交易, 开盘集合竞价之前的行情也不会因显示本交易日的成交"
              "而算作本交易日的行情")
_TICK_VOLUME = ("由行情推断交易时段时哪些行是新的成交会被误判, 开盘集合竞价之前 Volume 大于 0 的行情会被当作本交易日"
                "已有成交")


# The rows of each file whose Volume is compared tick to tick: a per-tick volume shows at once,
# and the window over contracts would cost a load of many rows as much as a read.
_VOLUME_SEEN = 10_000


def _volume_unread(frame: pl.DataFrame, files: list, said) -> None:
    """Said once per load (`said`, see _input._Said), for the checked quotes `frame` (its rows' files
    in _FILE, after the reads, whose threads a query per file would wait behind): a file whose
    Volume is 0 or empty on every row (an export without volumes), or falls within a contract's
    trading day (each tick's own volume, not the day's running total) on at least one row in a
    hundred of its first _VOLUME_SEEN compared (a stray row is no such file)."""
    volume = pl.col("Volume").cast(pl.Float64, strict=False)
    # NaN orders above every number, as the no-value mark does: neither is a volume.
    volume = pl.when(volume < _NO_VALUE_FROM).then(volume)
    day = pl.col("TradingDay").cast(pl.String)
    contract = [_FILE, "InstrumentID"]
    same = (day == day.shift()).over(contract).fill_null(False)
    traded = frame.lazy().group_by(_FILE).agg((volume > 0).any().alias("traded"))
    seen = frame.lazy().filter(pl.col(_ROW) <= _VOLUME_SEEN) \
        .select(_FILE, (same & (volume < volume.shift()).over(contract)).fill_null(False).alias("falls"),
                same.alias("compared")) \
        .group_by(_FILE).agg(pl.col("falls").sum(), pl.col("compared").sum())
    found = traded.join(seen, on=_FILE, how="left").sort(_FILE).select(_FILE, "traded", "falls", "compared")
    for k, was_traded, falls, compared in found.collect().iter_rows():
        origin = files[k]
        if not was_traded:
            said.add("Volume:none", k, f"{origin}: Volume 列每行都是 0 或空; {_WITHOUT_VOLUME}: {_NO_VOLUME}", origin)
        elif falls and falls * 100 >= compared:
            said.add("Volume:per-tick", k, f"{origin}: Volume 列在合约的交易日内减少 ({falls:,} 行), "
                                           f"是每笔的成交量而非当日累计成交量; {_WITHOUT_VOLUME}: {_TICK_VOLUME}", origin)
