"""A back-test's input gathered: every quote file read (see _read) and the instrument table (see
_instruments), night ticks placed (see _nights), rows that cannot be right named (see _wrong_rows),
and each instrument's rows within the replayed span.

The work is done on all files at once, never file by file: the files of one layout of columns are
checked, dated and split as one frame (each row's file and place in it in _FILE and _ROW, for the
texts that name them), so a file costs what reading it costs."""
from __future__ import annotations

import datetime as _dt
import os
import tempfile
import time
import warnings
from collections.abc import Mapping
from concurrent.futures import ThreadPoolExecutor
from typing import NamedTuple

import polars as pl

from ._instruments import (  # noqa: F401  (the names the package has always offered)
    FUTURE_RATE_FIELDS, INSTRUMENT_FIELDS, OPTION_RATE_FIELDS, SIZE_FIELDS, _check_instruments, _exchanges,
    _load_symbol_infos)
from ._nights import (
    _day_session_days, _evening_dated_nights, _late_nights, _night_evenings, _night_ticks, _nights_as_dated)
from ._read import (  # noqa: F401  (the names the package has always offered)
    _FILE, _NAMED, _ROW, PRICE_COLUMNS, QUOTE_COLUMNS, SIDE_PRICE_COLUMNS, SIZE_COLUMNS, BackTestInputError,
    BackTestInputWarning, _as_datetime, _checked_rows, _origin, _prepared, _read_quotes, _volume_unread)
from ._sessions import product_sessions
from ._wrong_rows import _instruments_disagree, _misdated_day_rows, _replayed_rows, _same_instants, _trading_days_back


def _writable_folder(folder: str) -> None:
    try:
        os.makedirs(folder, exist_ok=True)
        with tempfile.TemporaryFile(dir=folder):
            pass
    except OSError as e:
        raise BackTestInputError(f"结果文件夹 {folder} 无法写入: {e}") from e


class QuoteInput(NamedTuple):
    """What the driver replays: the instrument table, the span, each instrument's rows in it, and
    each instrument's trading sessions (the published hours, or read from all its product's rows,
    whatever the span)."""
    symbol_infos: dict
    start_datetime: _dt.datetime
    end_datetime: _dt.datetime
    data_dfs: list
    trading_sessions: dict


# A load that takes longer than this many seconds shows its progress, redrawn at most every
# _PROGRESS_EVERY seconds, as the replay shows its own.
_PROGRESS_AFTER = 2.0
_PROGRESS_EVERY = 0.25


class _Progress:
    """The progress line of a long load: files read, rows, and the step it is at, redrawn in
    place on standard output; nothing for a load that ends within _PROGRESS_AFTER seconds."""

    def __init__(self, files: int):
        self.files, self.read, self.rows, self.step = files, 0, 0, "读取文件"
        self.started = time.monotonic()
        self.shown_at, self.width = None, 0

    def update(self, read: int | None = None, rows: int | None = None, step: str | None = None) -> None:
        if read is not None:
            self.read, self.rows = read, rows
        new_step = step is not None and step != self.step
        if new_step:
            self.step = step
        now = time.monotonic()
        if now - self.started < _PROGRESS_AFTER or (
                not new_step and self.shown_at is not None and now - self.shown_at < _PROGRESS_EVERY):
            return
        self.shown_at = now
        self._draw("")

    def end(self) -> None:
        """Ends the line, once shown, with the load's last state."""
        if self.shown_at is not None:
            self._draw("\n")
            self.shown_at = None

    def _draw(self, end: str) -> None:
        text = f"回测数据加载: 文件 {self.read}/{self.files}, {self.rows:,} 行, {self.step}"
        # Wide characters take two columns: a shorter line is padded over the longer one drawn.
        width = sum(2 if ord(c) > 0x2e7f else 1 for c in text)
        print("\r" + text + " " * max(0, self.width - width), end=end, flush=True)
        self.width = width


# Files read at once: polars parses a file without the GIL, so a few readers keep the cores busy
# where one file is too small for polars to share out. Files read ahead hold at most
# _AHEAD_BYTES between them (one file always): polars shares a large file's parse out itself, and
# several of them read at once would hold their parses' buffers together.
_READERS = min(4, os.cpu_count() or 1)
_AHEAD_BYTES = 32 << 20


def _size(source) -> int:
    """A file's size, 0 for a frame or a file that cannot be told (its read says why)."""
    try:
        return 0 if isinstance(source, pl.DataFrame) else os.stat(source).st_size
    except (OSError, TypeError, ValueError):
        return 0


def _read_in_order(sources: list):
    """Each source read (see _read_quotes), in order, as (frame, None) or (None, the error), a
    few files read ahead by _READERS threads. The caller stops at the first error: no file after
    the ones already being read is started."""
    if _READERS < 2 or len(sources) < 2:
        for source in sources:
            try:
                yield _read_quotes(source), None
            except Exception as e:  # noqa: BLE001 - handed to the caller, in the files' order
                yield None, e
        return
    pool = ThreadPoolExecutor(_READERS, thread_name_prefix="tarvesk-read")
    sizes = [_size(source) for source in sources]
    pending: dict = {}
    try:
        ahead, started, held = 2 * _READERS, 0, 0
        for k in range(len(sources)):
            while started < len(sources) and started < k + ahead and (
                    started == k or held + sizes[started] <= _AHEAD_BYTES):
                pending[started] = pool.submit(_read_quotes, sources[started])
                held += sizes[started]
                started += 1
            try:
                yield pending.pop(k).result(), None
            except Exception as e:  # noqa: BLE001 - handed to the caller, in the files' order
                yield None, e
            held -= sizes[k]
    finally:
        # A caller that stopped (an error, Ctrl-C) starts no more reads; those under way end.
        pool.shutdown(wait=True, cancel_futures=True)


# Places a warning names besides its first, whatever their number.
_PLACES_SHOWN = 5


class _Said:
    """The warnings of one load, each kind said once at its end: the first place's text, and where
    there are several, how many places (files and instruments) it concerns, their rows and the
    first few of them (a year of files in an exchange's own dating is one warning, not thousands).
    Kinds come in the order of the load's steps, then of the files (or instruments) they concern."""

    def __init__(self):
        self.step = 0
        self._found: list[tuple] = []

    def add(self, kind, at: int, text: str, place: str | None = None, rows: int | None = None) -> None:
        """One place of a kind: `at` orders it within the step (the file's place in the list of
        files, or the instrument's); `place` names it among the others (file and row); `rows`, how
        many rows it concerns."""
        self._found.append((self.step, at, len(self._found), kind, text, place, rows))

    def drop_after(self, at: int) -> None:
        """Leaves out this step's places after `at`: those of files after one refused."""
        self._found = [f for f in self._found if f[0] != self.step or f[1] <= at]

    def say(self) -> None:
        kinds: dict = {}
        for step, at, _, kind, text, place, rows in sorted(self._found, key=lambda f: f[:3]):
            kinds.setdefault(kind, []).append((text, place, rows))
        self._found = []
        for found in kinds.values():
            text = found[0][0]
            if len(found) > 1:
                rows = [r for _, _, r in found if r is not None]
                total = f", 共 {sum(rows):,} 行" if len(rows) == len(found) else ""
                shown = [p for _, p, _ in found[1:_PLACES_SHOWN + 1] if p]
                more = " 等" if len(found) - 1 > len(shown) else ""
                text += (f" (本次加载中同类情况共 {len(found):,} 处{total}; 以上为第一处"
                         + (f", 其后: {'; '.join(shown)}{more})" if shown else ")"))
            # Said from read_input: the warning names the line of the user's code that made the BackTest.
            warnings.warn(text, BackTestInputWarning, stacklevel=4)


def _one_frame(frames: list, places: list) -> pl.DataFrame:
    """Frames of one layout of columns as one, each row's file (its place in the list of files)
    in _FILE and its place in that file in _ROW. `frames` is emptied: each column is made one
    piece of memory, a column at a time, the files' pieces of it let go of as it is made. Columns
    in as many pieces as the reads left them would not line up with those the checks write anew,
    and every step after would put the whole frame together again, a copy each time."""
    heights = pl.Series([f.height for f in frames], dtype=pl.UInt32)
    columns = (frames[0] if len(frames) == 1 else pl.concat(frames, how="vertical")).get_columns()
    frames.clear()
    for k, column in enumerate(columns):
        if column.n_chunks() > 1:
            columns[k] = column.rechunk()
    del column
    frame = pl.DataFrame(columns)
    del columns
    starts = heights.cum_sum() - heights
    each = lambda values: pl.lit(values).repeat_by(pl.lit(heights)).explode()  # noqa: E731
    return frame.with_columns((pl.int_range(pl.len(), dtype=pl.UInt32) - each(starts)).alias(_ROW),
                              each(pl.Series(places, dtype=pl.UInt32)).alias(_FILE))


def _checked_files(sources: list, files: list, infos: dict, infos_origin: str, said: _Said,
                   progress: _Progress) -> tuple[list, list, Exception | None]:
    """Every quote file read and checked, as one frame per layout of columns (see _one_frame) in
    the order of their first files, and whether each one's times are built from ActionDay; and the
    refusal of the first file that fails, in the order given, as it would be refused alone (a
    file that cannot be read, or lacks a column, after the values of the files before it are
    checked), or None. The warnings of the files up to it go to `said`."""
    layouts: dict[tuple, tuple[list, list]] = {}
    failure, rows = None, 0
    reads = _read_in_order(sources)
    for k, (frame, error) in enumerate(reads):
        try:
            if error:
                raise error
            frame, built = _prepared(frame, files[k], k, said)
        except Exception as e:  # noqa: BLE001 - refused once the files before it are checked
            failure = (k, e)
            reads.close()
            break
        frames, places = layouts.setdefault((built, tuple(frame.schema.items())), ([], []))
        frames.append(frame)
        places.append(k)
        rows += frame.height
        progress.update(read=k + 1, rows=rows)
    progress.update(step="检查数值")
    groups, built, refusals = [], [], [failure] if failure else []
    for (layout_built, _), (frames, places) in layouts.items():
        frame = _one_frame(frames, places)
        checked, refusal = _checked_rows(frame, files, layout_built, infos, infos_origin)
        if refusal:
            refusals.append(refusal)
        else:
            _volume_unread(checked, files, said)
            groups.append(checked)
            built.append(layout_built)
    if refusals:
        at, refusal = min(refusals, key=lambda r: r[0])
        said.drop_after(at)
        return groups, built, refusal
    return groups, built, None


# Rows a run of one instrument's rows holds on average, from which a frame is split by slicing
# its runs, which copies nothing; below it (instruments' rows interleaved) its rows are gathered.
_RUN_ROWS = 64


def _instrument_runs(frame: pl.DataFrame):
    """The frame cut into runs of one instrument's rows, as (instrument, rows). A frame whose rows
    interleave instruments is first put in the order of each instrument's first row, a column at a
    time, each of its columns let go of once gathered: the caller hands over its only reference,
    so the whole frame is never held twice."""
    iid = frame.get_column("InstrumentID")
    starts = iid.ne_missing(iid.shift(1)).arg_true()
    if starts.len() * _RUN_ROWS > frame.height:
        # The rows' places as a column: a range inside the window would count each instrument's own.
        row = pl.col("row")
        order = iid.to_frame().with_row_index("row") \
            .select(row.sort_by(row.min().over("InstrumentID"), maintain_order=True)).to_series()
        columns = []
        for name in frame.columns:
            columns.append(frame.get_column(name).gather(order))
            frame = frame.drop(name)
        frame = pl.DataFrame(columns)
        del columns, order
        iid = frame.get_column("InstrumentID")
        starts = iid.ne_missing(iid.shift(1)).arg_true()
    ends = starts.slice(1).extend_constant(frame.height, 1)
    for start, end, name in zip(starts, ends, iid.gather(starts)):
        yield name, frame.slice(start, end - start)


def _per_instrument(frames: list) -> dict:
    """Each instrument's rows, in the order its first row comes in the files; an instrument of
    several layouts gets the columns of them all. `frames` is emptied: each layout's frame is let
    go of as it is split, and its rows are held by the instruments' parts alone."""
    parts: dict[str, list] = {}
    layouts = len(frames)
    while frames:
        for iid, part in _instrument_runs(frames.pop(0)):
            parts.setdefault(iid, []).append(part)
    if layouts > 1:
        parts = dict(sorted(parts.items(), key=lambda p: min((f[_FILE][0], f[_ROW][0]) for f in p[1])))
    out = {}
    for iid, got in parts.items():
        if len(got) == 1:
            out[iid] = got[0]
        elif len({tuple(f.schema.items()) for f in got}) == 1:
            # Runs of one layout, in file order: put together without a copy.
            out[iid] = pl.concat(got, how="vertical", rechunk=False)
        else:
            # Each layout's rows are in file order: those of another layout go between them.
            got.sort(key=lambda f: f[_FILE][0])
            out[iid] = pl.concat(got, how="diagonal_relaxed").sort(_FILE, maintain_order=True)
    return out


def read_input(quotes, symbol_infos, start_datetime, end_datetime) -> QuoteInput:
    """The quotes and instruments of a back-test, checked, within the replayed span (see BackTest)."""
    infos, info_rows = _load_symbol_infos(symbol_infos)
    infos_origin = "symbol_infos" if isinstance(symbol_infos, Mapping) else str(symbol_infos)
    sources = quotes if isinstance(quotes, (list, tuple)) else [quotes]
    if not sources:
        raise BackTestInputError("没有行情数据")
    files = [_origin(src) for src in sources]
    progress = _Progress(len(sources))
    said = _Said()
    try:
        # Every file is read before any night is placed: a night opens on the evening of the trading
        # day before it that the data holds, whichever file holds that day. The instruments are split
        # out of the files in the order they first come in the list of files (which orders the quotes
        # of one instant). `built`: whether a layout's times were built from its ActionDay (it had no
        # datetime column).
        frames, built, refusal = _checked_files(sources, files, infos, infos_origin, said, progress)
        if refusal:
            raise refusal
        progress.update(step="日期与夜盘")
        said.step += 1
        frames = _misdated_day_rows(frames, files, built, said)
        # The instrument's exchange says how its feed dates a night.
        quoted = pl.concat([f.lazy().select(pl.col("InstrumentID").unique()) for f in frames]).unique().collect()
        exchanges = _exchanges(infos, info_rows, infos_origin, quoted["InstrumentID"].sort().to_list())
        evenings = _night_evenings(frames)
        said.step += 1
        frames = [_evening_dated_nights(f, files, built[g], evenings, exchanges, said) for g, f in enumerate(frames)]
        evenings = _night_evenings(frames)
        dated = _nights_as_dated(frames)
        day_sessions = _day_session_days(frames)
        said.step += 1
        for g in range(len(frames)):
            frame, frames[g] = frames[g], None
            frame = _night_ticks(frame, files, built[g], evenings, dated, exchanges, said)
            frames[g] = _late_nights(frame, files, day_sessions, said)
            del frame
        per_instrument = _per_instrument(frames)
        origins = {iid: [files[k] for k in part[_FILE].unique(maintain_order=True)]
                   for iid, part in per_instrument.items() if "&" in iid}
        _check_instruments(infos, info_rows, infos_origin, per_instrument, origins)
        progress.update(step="交易时段")
        # Before the span is cut: the hours are the data's, not the replayed span's.
        said.step += 1
        sessions = product_sessions(per_instrument, infos, said)
        progress.update(step="按时间排列")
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

        said.step += 1
        data_dfs = []
        for iid, part in per_instrument.items():
            # Sorted (rows of one instant in file order), the span is a slice.
            times = part.get_column("datetime")
            if not times.is_sorted():
                part = part.sort("datetime", maintain_order=True)
                times = part.get_column("datetime")
            if times[0] < start or (times[-1] >= end if whole_day else times[-1] > end):
                since = times.search_sorted(start, side="left")
                until = times.search_sorted(end, side="left" if whole_day else "right")
                part = part.slice(since, until - since)
            part = _same_instants(part, iid, files, len(data_dfs), said)
            if part.height:
                data_dfs.append(part)
        if data_dfs:
            rows = _replayed_rows(data_dfs)
            instruments = [part["InstrumentID"][0] for part in data_dfs]
            _trading_days_back(rows, instruments, files, said)
            said.step += 1
            _instruments_disagree(rows, instruments, files, said)
            del rows
        data_dfs = [part.drop(_FILE, _ROW, _NAMED) for part in data_dfs]
        if not data_dfs:
            raise BackTestInputError(f"{start} 至 {end} 之间没有行情")
        return QuoteInput(infos, start, end, data_dfs, sessions)
    finally:
        progress.end()
        # Said once the load ends, refused or not, from here: a warning names the line of the
        # user's code that made the BackTest.
        said.say()
