"""A back-test's input gathered: every quote file read (see _read) and the instrument table (see
_instruments), night ticks placed (see _nights), rows that cannot be right named (see _wrong_rows),
and each instrument's rows within the replayed span."""
from __future__ import annotations

import datetime as _dt
import os
import tempfile
from collections.abc import Mapping
from typing import NamedTuple

import polars as pl

from ._instruments import (  # noqa: F401  (the names the package has always offered)
    FUTURE_RATE_FIELDS, INSTRUMENT_FIELDS, OPTION_RATE_FIELDS, SIZE_FIELDS, _check_instruments, _exchanges,
    _load_symbol_infos)
from ._nights import (
    _day_session_days, _evening_dated_nights, _late_nights, _night_evenings, _night_ticks, _nights_as_dated)
from ._read import (  # noqa: F401  (the names the package has always offered)
    _FILE, _NAMED, _ROW, PRICE_COLUMNS, QUOTE_COLUMNS, SIDE_PRICE_COLUMNS, SIZE_COLUMNS, BackTestInputError,
    BackTestInputWarning, _as_datetime, _checked, _origin, _read_quotes)
from ._sessions import product_sessions
from ._wrong_rows import _instruments_disagree, _misdated_day_rows, _same_instants, _trading_day_back


def _writable_folder(folder: str) -> None:
    try:
        os.makedirs(folder, exist_ok=True)
        with tempfile.TemporaryFile(dir=folder):
            pass
    except OSError as e:
        raise BackTestInputError(f"结果文件夹 {folder} 无法写入: {e}") from e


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
    frames = _misdated_day_rows([f.with_row_index(_ROW).with_columns(pl.lit(k, pl.UInt32).alias(_FILE))
                             for k, f in enumerate(frames)], files, built)
    # The instrument's exchange says how its feed dates a night.
    quoted = pl.concat([f.lazy().select(pl.col("InstrumentID").unique()) for f in frames]).unique().collect()
    exchanges = _exchanges(infos, info_rows, infos_origin, quoted["InstrumentID"].sort().to_list())
    evenings = _night_evenings(frames)
    frames = [_evening_dated_nights(f, files[k], built[k], evenings, exchanges) for k, f in enumerate(frames)]
    evenings = _night_evenings(frames)
    dated = _nights_as_dated(frames)
    day_sessions = _day_session_days(frames)
    for k in range(len(frames)):
        frame, frames[k] = frames[k], None
        frame = _night_ticks(frame, files[k], built[k], evenings, dated, exchanges, files)
        frame = _late_nights(frame, files[k], day_sessions)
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
        part = _same_instants(part, iid, files)
        if part.height:
            _trading_day_back(part, iid, files)
            data_dfs.append(part)
    _instruments_disagree(data_dfs, files)
    data_dfs = [part.drop(_FILE, _ROW, _NAMED) for part in data_dfs]
    if not data_dfs:
        raise BackTestInputError(f"{start} 至 {end} 之间没有行情")
    return QuoteInput(infos, start, end, data_dfs, sessions)
