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
import os
import re

import polars as pl

from .._files import drop_earlier, failure_text, note_earlier, write_whole

__all__ = ["BackTest", "BackTestInputError", "BackTestInputWarning", "ReplayRows", "QUOTE_COLUMNS",
           "OPTION_RATE_FIELDS", "TRADING_DAYS_PER_YEAR"]

from ._input import (  # noqa: F401  (the names the package has always offered)
    FUTURE_RATE_FIELDS, INSTRUMENT_FIELDS, OPTION_RATE_FIELDS, PRICE_COLUMNS, QUOTE_COLUMNS,
    SIDE_PRICE_COLUMNS, SIZE_COLUMNS, SIZE_FIELDS, BackTestInputError, BackTestInputWarning,
    _writable_folder, read_input)

TRADING_DAYS_PER_YEAR = 252
EQUITY_PICTURE = "backtest_equity.png"
METRICS_FILE = "backtest_metrics.json"


class ReplayRows:
    """One instrument's replay rows on the union time axis, made as they are read.

    A sequence of dicts, one per step: the instrument's quote at that step, or a filler whose
    values are all None but ``InstrumentID`` ("") and ``datetime`` (the step's time). Rows are
    turned into dicts a slice at a time, so a replay holds one slice per instrument instead of
    every row of the run. The time axis (``union_time``) holds every instrument's times, each
    once, in order.
    """

    SLICE = 512

    def __init__(self, df: pl.DataFrame, union_time: pl.DataFrame, constant: dict | None = None,
                 steps: pl.Series | None = None):
        # Without its own ctp_datetime a row's is its datetime: the slices then convert the
        # column once and share the values, which are immutable.
        self._ctp_is_datetime = "ctp_datetime" not in df.columns
        # The columns in the order a left join of the time axis with the frame gives them.
        self.columns = ["datetime"] + [c for c in df.columns if c not in ("datetime", "ctp_datetime")] \
            + ["ctp_datetime"]
        ctp = pl.col("datetime").alias("ctp_datetime") if self._ctp_is_datetime else pl.col("ctp_datetime")
        self._df = df.select(*self.columns[:-1], ctp)
        self._times = union_time["datetime"]
        # The axis is every instrument's times, each once and in order: the instrument's steps
        # are found by a search of its own times (`steps`, where the caller searched every
        # instrument's at once), not by looking each time of the axis up.
        if steps is None:
            times, n = df.get_column("datetime"), self._times.len()
            steps = self._times.search_sorted(times, side="left")
            steps = steps.filter((steps < n) & (self._times.gather(steps.clip(upper_bound=n - 1)) == times)) if n \
                else steps.clear()
        self._present = pl.repeat(False, self._times.len(), dtype=pl.Boolean, eager=True).scatter(steps, True)
        self._filler = dict.fromkeys(self.columns)
        self._filler["InstrumentID"] = ""
        # Per column of `columns`: the time unit of a date-time column without a time zone, whose
        # whole numbers a reader may turn into date-times itself (see _slices); else None.
        self._datetime_units = [dtype.time_unit if isinstance(dtype, pl.Datetime) and dtype.time_zone is None
                                else None for dtype in self._df.schema.values()]
        self._constant = self._constant_columns([df])[0] if constant is None else constant

    @staticmethod
    def _constant_columns(frames: list) -> list[dict]:
        """Per frame, its text and number columns that hold one value all through (an
        instrument's id; often its limits, pre-settlement and depth sizes), with that value: each
        slice then repeats one object for them instead of making a new one per row, and the
        session finds the value it booked unchanged. Told by each column's least and greatest
        value, which costs neither a hash table nor a column made whole (a column of one literal
        is not). Floats that are NaN or zero somewhere keep their own values: NaN is not counted
        and -0.0 equals 0.0. Frames of one layout of columns are told in one pass."""
        kinds = (pl.String, pl.Float32, pl.Float64, pl.Int8, pl.Int16, pl.Int32, pl.Int64, pl.UInt8,
                 pl.UInt16, pl.UInt32, pl.UInt64)
        out = [{} for _ in frames]
        layouts: dict[tuple, list[int]] = {}
        for at, df in enumerate(frames):
            layouts.setdefault(tuple(df.schema.items()), []).append(at)
        for layout, members in layouts.items():
            names = [c for c, t in layout if c not in ("datetime", "ctp_datetime") and t in kinds]
            if not names:
                continue
            floats = [t in (pl.Float32, pl.Float64) for c, t in layout if c in names]
            n = len(names)
            part = "\x00part"
            facts = pl.concat([frames[at].lazy().select(names).with_columns(pl.lit(at, pl.UInt32).alias(part))
                               for at in members]).group_by(part).agg(
                [pl.col(c).min().alias(f"min{k}") for k, c in enumerate(names)]
                + [pl.col(c).max().alias(f"max{k}") for k, c in enumerate(names)]
                + [pl.col(c).null_count().alias(f"nulls{k}") for k, c in enumerate(names)]
                + [(pl.col(c).is_nan().any() if f else pl.lit(False)).alias(f"nan{k}")
                   for k, (c, f) in enumerate(zip(names, floats))]).collect()
            for at, *values in facts.iter_rows():
                constant = out[at]
                for k, c in enumerate(names):
                    low, high, nulls, nan = values[k], values[n + k], values[2 * n + k], values[3 * n + k]
                    if nulls or low is None or low != high or (floats[k] and (nan or low == 0)):
                        continue
                    constant[c] = low
        return out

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
        close and close today alike) from ``OpenRatioByVolume``; an entry of the live session's
        form (get_symbol_info's record: margin ratios under ``LongMarginRatioByMoney`` and the
        like, fee rates under ``OpenRatioByMoney``) is refused, never misread.
    balance: starting funds. start_datetime / end_datetime: the replayed span (defaults: 00:00 of
        the first day and 00:00 of the day after the last, so the span holds whole days).
    result_file: folder of ``backtest_result.csv`` and the driver's own outputs (created).
    draw_line: collect the equity curve during the replay and draw it at the end.

    ``trading_sessions`` holds, per instrument, the sessions (open, close) of the clock: its
    exchange's published hours for its product day by day, read from its product's quotes in every
    row given where the table does not hold them, whatever the span ((open, close, from, until)
    where the hours change within the data; each a ``_bells.Session`` naming its source); an order for it fills
    only within them and after its first quote of the session (see the reference, "Back-test: an
    order fills only while its own market trades").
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
    trading_sessions: dict[str, list[tuple]]
    result_file: str
    draw_points: list[dict]

    def __init__(self, quotes, symbol_infos, balance=1_000_000.0, start_datetime=None,
                 end_datetime=None, result_file="backtest_results", draw_line=False):
        if isinstance(balance, bool) or not isinstance(balance, (int, float)) or not balance > 0 \
                or not math.isfinite(balance):
            raise BackTestInputError(f"balance 须为正数: {balance!r}")
        self.balance = float(balance)
        self.draw_line = bool(draw_line)
        loaded = read_input(quotes, symbol_infos, start_datetime, end_datetime)
        self.symbol_infos = loaded.symbol_infos
        self.start_datetime, self.end_datetime = loaded.start_datetime, loaded.end_datetime
        self.data_dfs = loaded.data_dfs
        times = pl.concat([d.select("datetime") for d in self.data_dfs])
        # Sorted, an instant's repeats follow each other: a compare, not a hash of every time.
        ordered = times.get_column("datetime").sort()
        self.union_time = ordered.filter(ordered.ne_missing(ordered.shift(1))).to_frame()
        del ordered
        # Told for every instrument at once: its constant columns (see ReplayRows._constant_columns)
        # and the step of each of its rows on the time axis.
        constants = ReplayRows._constant_columns(self.data_dfs)
        steps = self.union_time.get_column("datetime").search_sorted(times.get_column("datetime"), side="left")
        starts = [0]
        for d in self.data_dfs:
            starts.append(starts[-1] + d.height)
        self.quote_dfs = [self._aligned(d, c, steps.slice(k, d.height))
                          for d, c, k in zip(self.data_dfs, constants, starts)]
        self.instruments = [d["InstrumentID"][0] for d in self.data_dfs]
        # The hours each instrument's market trades, its exchange's published ones where the
        # table holds them: an order fills only within them (see _sessions).
        self.trading_sessions = {iid: loaded.trading_sessions[iid] for iid in self.instruments}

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

    def _aligned(self, df: pl.DataFrame, constant: dict | None = None, steps: pl.Series | None = None) -> "ReplayRows":
        """The instrument's rows on the union time axis; a step without its quote is a filler row
        whose InstrumentID is empty. Each quote carries its time also as ``ctp_datetime``, which
        a fill row made during the replay takes from the row released last."""
        return ReplayRows(df, self.union_time, constant, steps)

    # ---- results ----

    def push_draw_data(self, current_datetime, current_balance, pre_balance, current_risk_ratio):
        """One point of the equity curve; four None mark the end and draw the picture. A picture
        the file system refuses (an OSError) is reported and listed in ``write_failures``; any
        other failure to draw it is raised, and the session marks the run incomplete with it.
        Either way no picture an earlier run left there stays beside this run's results."""
        if current_datetime is None and current_balance is None and pre_balance is None \
                and current_risk_ratio is None:
            if self.draw_line and self.draw_points:
                path = os.path.join(self.result_file, EQUITY_PICTURE)
                try:
                    self.draw_equity(path)
                except OSError as e:
                    failed = failure_text(path, e, drop_earlier(path))
                    print(f"资金曲线图未能绘制: {failed}", flush=True)
                    self.write_failures.append(failed)
                except BaseException as e:
                    note_earlier(path, e)
                    raise
            return
        self.draw_points.append({"datetime": current_datetime, "balance": current_balance,
                                 "pre_balance": pre_balance, "risk_ratio": current_risk_ratio})

    def draw_equity(self, path: str) -> str:
        """Balance and risk ratio over time, as a PNG at `path`, written whole or not at all."""
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        title, font = self._picture_title()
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
            fig.suptitle(title, fontproperties=font)
            fig.autofmt_xdate()
            # Whole or not at all: a picture cut short by a full disk is no picture.
            write_whole(path, lambda f: fig.savefig(f, dpi=100, format="png"))
        finally:
            plt.close(fig)
        return path

    def _title(self) -> str:
        if self.finished is False:
            return f"Back-test equity (INCOMPLETE: stopped at {self.stopped_at}: {self.stop_reason})"
        return "Back-test equity"

    def _picture_title(self):
        """The title as the installed fonts draw it, and the font to draw it with (None: the
        default). The reason of an incomplete run is Chinese: drawn with a font that has its
        characters when one is installed, else in plain text the default font has (the reasons
        the package gives in English, any other character it lacks as "?")."""
        from matplotlib import font_manager

        title = self._title()
        drawn = _glyphs(font_manager.findfont(font_manager.FontProperties()))
        needed = {ord(c) for c in title if not c.isspace()}
        if needed <= drawn:
            return title, None
        fonts = [f for f in font_manager.fontManager.ttflist
                 if not f.name.lower().startswith("last resort")]  # a box for every character
        fonts.sort(key=lambda f: not any(hint in f.name.lower() for hint in _CJK_FONT_HINTS))
        for f in fonts:
            if needed <= _glyphs(f.fname):
                return title, font_manager.FontProperties(fname=f.fname)
        for pattern, english in _PLAIN_REASONS:
            title = pattern.sub(english, title)
        title = title.translate(_FULL_WIDTH)
        return _LACKING.sub("?", "".join(c if c.isspace() or ord(c) in drawn else "\0"
                                         for c in title)), None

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

    def finish_backtest(self, datas: pl.DataFrame | None) -> str | None:
        """Writes the risk figures of the result table beside backtest_result.csv, with the run's
        completion, as standard JSON (a figure that has no value is null); returns the file's
        path, or None when it could not be written. Figures that cannot be computed (or no table,
        None) are written null with the completion: a failure the session has not marked the run
        with yet marks it, and is raised once the file is written. The file is written whole or
        not at all (a temporary file beside it, renamed into place); when it cannot be, the file
        an earlier run left there is removed."""
        path = os.path.join(self.result_file, METRICS_FILE)
        failure = None
        try:
            figures = self.calculate_risk_metrics(datas) if datas is not None else {}
        except Exception as e:  # noqa: BLE001 - the completion is written whatever the figures
            figures = {}
            if self.finished is not False:
                failure = e
                self.finished, self.stop_reason = False, f"回测指标未能计算: {type(e).__name__}: {e}"
        metrics = dict.fromkeys(RISK_FIGURES)
        metrics.update({k: _json_value(v) for k, v in figures.items()})
        metrics.update(self.completion())
        text = json.dumps(metrics, ensure_ascii=False, indent=2, allow_nan=False, default=str)
        try:
            # Whole or not at all: a reader never finds a file that is not JSON.
            write_whole(path, lambda f: f.write(text.encode("utf-8")))
        except OSError as e:
            failed = failure_text(path, e, drop_earlier(path))
            print(f"回测指标未能写入: {failed}", flush=True)
            self.write_failures.append(failed)
            path = None
        except BaseException as e:
            note_earlier(path, e)
            raise
        if failure is not None:
            raise failure
        return path


# The risk figures calculate_risk_metrics gives, by name.
RISK_FIGURES = ("总收益率", "年化收益率", "最大回撤", "最大回撤开始", "最大回撤结束", "夏普比率", "交易天数")
# Words in the names of fonts that draw Chinese, tried first for the picture's title.
_CJK_FONT_HINTS = ("cjk", "hei", "song", "kai", "ming", "wenquanyi", "yahei", "pingfang", "han sans",
                   "han serif", "fallback", "simsun", "fangsong", "noto sans sc", "noto sans tc")
# The package's own reasons in English, for a picture whose fonts draw no Chinese.
_PLAIN_REASONS = [(re.compile(pattern), english) for pattern, english in (
    (r"用户中断", "user interrupt"),
    (r"程序退出", "program exit"),
    (r"交易会话停止", "trading session stopped"),
    (r"会话已停止", "session stopped"),
    (r"回测停滞", "stalled"),
    (r"行情线程超过(\S+?)秒没有处理完上一个行情", r"the quote worker did not finish the last quote within \1 s"),
    (r"策略超过(\S+?)秒没有取走行情并回来取下一个行情",
     r"the strategy did not take its quote and come back within \1 s"),
    (r"指令超过(\S+?)秒没有执行完", r"a command did not finish within \1 s"),
    (r"超过(\S+?)秒没有回到下一个行情", r"no next quote within \1 s"),
    (r"回测行情在第 (\d+) 步后提前结束\(共 (\d+) 步\)", r"the quotes ended after step \1 of \2"),
    (r"回测行情处理失败: 合约 (\S*), 时间 ", r"a quote failed: instrument \1, time "),
    (r"收盘行未能生成", "closing row not made"),
    (r"结果表未能生成", "result table not made"),
    (r"回测结果汇总未能计算", "summary not computed"),
    (r"回测指标未能计算", "risk figures not computed"),
    (r"资金曲线图未能绘制", "picture not drawn"),
    (r"回测指标文件未能生成", "metrics file not made"),
    (r"结果表文件未能生成", "result file not made"),
    (r"回测结果报告未能输出", "report not printed"),
)]
_FULL_WIDTH = str.maketrans("，：；（）　", ",:;() ")
_LACKING = re.compile("\0+")  # a run of characters the font lacks, each marked by a NUL
# Each font file's characters, read once.
_font_glyphs: dict[str, frozenset] = {}


def _glyphs(path: str) -> frozenset:
    """The characters (as code points) the font file at `path` has; none when it cannot be read."""
    if path not in _font_glyphs:
        from matplotlib.ft2font import FT2Font
        try:
            _font_glyphs[path] = frozenset(FT2Font(path).get_charmap())
        except (OSError, RuntimeError, ValueError):
            _font_glyphs[path] = frozenset()
    return _font_glyphs[path]


def _json_value(value):
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, (_dt.datetime, _dt.date)):
        return str(value)
    return value
