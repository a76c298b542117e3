"""The result stage of a back-test: a failure while the table, its figures, the picture, the files or
the report are made leaves what can be written, marks the run incomplete with the error, and tells
the owner on ans_queue and VTexception_queue; and the picture's title draws with the fonts there
are, with no missing glyph."""
import copy
import json
import threading
import warnings

import matplotlib.figure
import polars as pl
import pytest

from tarvesk import weftchannel as wc
from tarvesk.backtest import BackTest

from backtest_kit import four_a_day, read
from session_kit import drain, wait_until

INFOS = {"a1": {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 1.0,
                "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 2.0}}
ROWS = 12


def ticks():
    return four_a_day(ROWS)


def failing(monkeypatch, owner_of, name, armed, replay_thread):
    """`owner_of.name` raising once `armed` is set, on the replay thread (named `replay_thread`)
    only: the results are made there, after the last row."""
    original = getattr(owner_of, name)

    def call(*args, **kw):
        if armed.is_set() and threading.current_thread().name == replay_thread:
            raise pl.exceptions.ComputeError(f"{name} broke")
        return original(*args, **kw)

    monkeypatch.setattr(owner_of, name, call)


# Where the result stage fails: a call it makes (a polars, matplotlib or copy call) or the user's
# own edit of the driver during the run; the phrase the reason starts with; whether the driver
# draws; and whether backtest_result.csv and its closing row are still written. With `earlier`,
# an earlier run's files are in the folder: a file of this run that is not made takes its earlier
# namesake with it.
@pytest.mark.parametrize("earlier", [False, True])
@pytest.mark.parametrize("where, phrase, draw, csv, closing", [
    ("copy.deepcopy", "收盘行未能生成", False, True, False),
    ("Series.is_sorted", "结果表未能生成", False, True, True),
    ("DataFrame.select", "结果表未能生成", False, False, False),
    ("DataFrame.group_by", "回测指标未能计算", False, True, True),
    ("Figure.savefig", "资金曲线图未能绘制", True, True, True),
    ("DataFrame.write_csv", "结果表文件未能生成", False, False, False),
    ("start_datetime as text", "结果表未能生成", False, True, True),
])
def test_a_failure_while_the_results_are_made_keeps_what_it_can_and_tells(
        make_bt, owner, tmp_path, capsys, monkeypatch, where, phrase, draw, csv, closing, earlier):
    out = tmp_path / "out"
    bt = BackTest(ticks(), INFOS, balance=100_000.0, result_file=out, draw_line=draw)
    planted = b"an earlier run's file\n"
    if earlier:
        for name in ("backtest_result.csv", "backtest_equity.png" if draw else "backtest_metrics.json"):
            (out / name).write_bytes(planted)
    s = make_bt(bt, quote_queue=wc.ThreadChan())
    armed = threading.Event()
    owners = {"copy": copy, "Series": pl.Series, "DataFrame": pl.DataFrame, "Figure": matplotlib.figure.Figure}
    if where != "start_datetime as text":
        module, name = where.split(".")
        failing(monkeypatch, owners[module], name, armed, s.testquote.name)

    def act(q, n):
        if n == 2:
            owner.req.put({"reqfuncname": "insert_order", "InstrumentID": "a1", "LimitPrice": q["LastPrice"],
                           "Volume": 1, "Direction": "Buy", "Offset": "Open", "ExchangeID": "SHFE",
                           "_signal_quote": q, "ReqID": "buy"})
        if n == ROWS:  # every row is replayed: what fails from now on is the result stage's
            if where == "start_datetime as text":
                bt.start_datetime = "2024-03-10"
            armed.set()

    got, finished, _ = read(owner, "get", act)
    assert finished and len(got) == ROWS
    assert wait_until(lambda: not s.testquote.is_alive(), 20)  # the stage ended, nothing escaped

    told = [x for x in drain(owner.ans) if isinstance(x, str)]
    assert told == [x for x in drain(owner.exc) if isinstance(x, str)]
    assert told and told[0].startswith(f"回测结果未能生成: {phrase}: ")
    assert "\nTraceback (most recent call last):" in told[0]
    assert (bt.finished, bt.stop_reason.startswith(f"{phrase}: ")) == (False, True)
    reason = bt.stop_reason
    printed = capsys.readouterr().out
    assert f"回测结果(未完成,{reason}):" in printed  # the run's one report
    assert (out / "backtest_result.csv").exists() == csv
    if csv:
        flags = pl.read_csv(out / "backtest_result.csv")["CombOffsetFlag"].fill_null("").to_list()
        assert "Open" in flags and (flags[-1] == "Incomplete") == closing
    if draw:
        assert not (out / "backtest_equity.png").exists()
    else:
        metrics = json.loads((out / "backtest_metrics.json").read_text(encoding="utf-8"))
        assert (metrics["回测完成"], metrics["未完成原因"]) == (False, reason)
        assert metrics["回放至"] == str(bt.stopped_at) == "2024-03-12 09:00:03"
    if earlier and where in ("Figure.savefig", "DataFrame.write_csv"):
        # The file's own write failed: its traceback tells what became of the earlier file.
        assert "此前运行留下的同名文件已删除" in told[0]


# The reasons of an incomplete run as its picture's title carries them: the package's own (drawn in
# English when no font has their characters) and one of the owner's own text.
REASONS = ["用户中断(KeyboardInterrupt)", "程序退出(sys.exit(3)),交易会话停止",
           "回测停滞:策略超过0.5秒没有取走行情并回来取下一个行情",
           "资金曲线图未能绘制: RuntimeError: no backend", "策略自己的原因"]


def incomplete_driver(tmp_path, reason):
    bt = BackTest(ticks(), INFOS, balance=100_000.0, result_file=tmp_path / "out", draw_line=True)
    bt.draw_points = [{"datetime": t, "balance": 100_000.0 + k, "pre_balance": 100_000.0, "risk_ratio": 0.1}
                      for k, t in enumerate(bt.union_time["datetime"].to_list())]
    bt.finished, bt.stop_reason, bt.stopped_at = False, reason, bt.union_time["datetime"][-1]
    return bt


def drawn_without_missing_glyphs(bt, capfd):
    path = bt.result_file + "/picture.png"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        bt.draw_equity(path)
    said = [str(w.message) for w in caught] + [capfd.readouterr().err]
    assert not [x for x in said if "missing from font" in x or "Glyph" in x], said
    with open(path, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("reason", REASONS)
def test_an_incomplete_runs_picture_draws_its_reason_with_the_default_font(tmp_path, capfd, reason):
    """No font here has Chinese (matplotlib's own fonts only): the package's reasons are drawn in
    English, another text's characters the font lacks as "?"."""
    bt = incomplete_driver(tmp_path, reason)
    title, font = bt._picture_title()
    assert font is None and title.startswith(f"Back-test equity (INCOMPLETE: stopped at {bt.stopped_at}: ")
    if reason != REASONS[-1]:
        assert "?" not in title.replace("...", "")
    assert title.endswith({
        REASONS[0]: "user interrupt(KeyboardInterrupt))",
        REASONS[1]: "program exit(sys.exit(3)),trading session stopped)",
        REASONS[2]: "stalled:the strategy did not take its quote and come back within 0.5 s)",
        REASONS[3]: "picture not drawn: RuntimeError: no backend)",
        REASONS[4]: ": ?)"}[reason])
    drawn_without_missing_glyphs(bt, capfd)


def test_an_incomplete_runs_picture_uses_an_installed_font_that_has_its_reason(tmp_path, capfd, monkeypatch):
    """A font with the reason's characters, installed: the title is drawn as it is, with it."""
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.ttGlyphPen import TTGlyphPen
    from matplotlib import font_manager

    bt = incomplete_driver(tmp_path, REASONS[0])
    chars = sorted(set(bt._title()) | {" "})
    names = [".notdef"] + [f"uni{ord(c):04X}" for c in chars]
    glyphs = {}
    for name in names:
        pen = TTGlyphPen(None)
        for x, y in ((100, 0), (100, 700), (500, 700), (500, 0)):
            (pen.lineTo if x != 100 or y else pen.moveTo)((x, y))
        pen.closePath()
        glyphs[name] = pen.glyph()
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({ord(c): f"uni{ord(c):04X}" for c in chars})
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics({name: (600, 100) for name in names})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Tarvesk Test CJK Sans", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=800, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    path = str(tmp_path / "cjk.ttf")
    fb.save(path)
    monkeypatch.setattr(font_manager.fontManager, "ttflist", list(font_manager.fontManager.ttflist))
    font_manager.fontManager.addfont(path)

    title, font = bt._picture_title()
    assert title == bt._title() and font is not None and font.get_file() == path
    drawn_without_missing_glyphs(bt, capfd)
