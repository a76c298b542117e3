"""Every result file is written whole or not at all: a write that fails midway (a full disk, a
file grown past what the system allows) leaves no file, half a file or temporary file, and the
failure is told; and a result folder holds only the latest run's results."""
import datetime as dt
import errno
import json
import os
import subprocess
import sys
import textwrap

import polars as pl
import pytest

from tarvesk import _files, weftchannel as wc
from tarvesk.backtest import BackTest

from backtest_kit import a1_ticks, driver, new_owner
from session_kit import drain, wait_until

INFOS = {"a1": {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 1.0,
                "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 0.0}}

# A process whose files may not grow past LIMIT bytes: its writes fail with EFBIG once a file
# reaches it, as a full disk fails them with ENOSPC (Python ignores the SIGXFSZ that comes with it).
# The metrics file (about 250 bytes) and the picture (tens of kB) are cut short.
LIMIT = 100
SCRIPT = textwrap.dedent("""
    import datetime as dt, json, resource, sys
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot
    from matplotlib import font_manager
    import polars as pl
    from tarvesk.backtest import BackTest

    folder, what, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
    frame = pl.DataFrame([{{"InstrumentID": "a1", "TradingDay": "20240305", "ActionDay": "20240305",
                            "UpdateTime": f"09:00:0{{k}}", "LastPrice": 100.0 + k, "Volume": k,
                            "Turnover": 1000.0 * k, "UpperLimitPrice": 200.0, "LowerLimitPrice": 50.0,
                            "PreSettlementPrice": 100.0, "BidPrice1": 99.0, "BidVolume1": 1,
                            "AskPrice1": 101.0, "AskVolume1": 1}} for k in range(3)])
    bt = BackTest(frame, {infos!r}, result_file=folder, draw_line=what == "picture")
    bt.finished = True
    for k in range(3):
        bt.push_draw_data(dt.datetime(2024, 3, 5, 9, 0, k), 1e6 + k, 1e6, 0.1)
    bt._picture_title()  # the fonts are found (and cached) before the files are limited
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    if what == "picture":
        bt.push_draw_data(None, None, None, None)
        path = None
    else:
        path = bt.finish_backtest(None)
    print(json.dumps({{"path": path, "failures": bt.write_failures}}))
""").format(infos=INFOS)

FILES = {"metrics": "backtest_metrics.json", "picture": "backtest_equity.png"}


@pytest.mark.parametrize("what", list(FILES))
def test_a_result_file_cut_short_by_the_file_system_leaves_none(tmp_path, what):
    folder = tmp_path / "out"
    done = subprocess.run([sys.executable, "-c", SCRIPT, str(folder), what, str(LIMIT)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    *printed, last = done.stdout.splitlines()
    told = json.loads(last)
    path = folder / FILES[what]
    assert told["path"] is None
    assert told["failures"] == [f"{path}: OSError: [Errno {errno.EFBIG}] {os.strerror(errno.EFBIG)}"]
    head = "回测指标未能写入" if what == "metrics" else "资金曲线图未能绘制"
    assert any(line.startswith(f"{head}: {path}: ") for line in printed), printed
    # Neither the file nor a piece of it, nor the temporary file it was written to.
    assert sorted(os.listdir(folder)) == []


@pytest.mark.parametrize("what", list(FILES))
def test_a_result_file_written_in_full_is_in_place_alone(tmp_path, what):
    """The same script without a limit: the file is whole (JSON, a PNG) and nothing else is left."""
    folder = tmp_path / "out"
    done = subprocess.run([sys.executable, "-c", SCRIPT, str(folder), what, str(1 << 30)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1])["failures"] == []
    assert os.listdir(folder) == [FILES[what]]
    data = (folder / FILES[what]).read_bytes()
    if what == "metrics":
        assert json.loads(data)["回测完成"] is True
    else:
        assert data.startswith(b"\x89PNG\r\n\x1a\n") and data.endswith(b"IEND\xaeB`\x82")
    # Made as open() makes a file: readable by others as the umask allows, not the 0600 of a
    # temporary file.
    umask = os.umask(0)
    os.umask(umask)
    assert (folder / FILES[what]).stat().st_mode & 0o777 == 0o666 & ~umask


class FullDisk:
    """A file that takes `room` bytes, then fails as a full disk fails a write."""

    def __init__(self, f, room):
        self.f, self.room = f, room

    def write(self, data):
        if len(data) > self.room:
            self.f.write(data[:self.room])
            self.f.flush()
            self.room = 0
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        self.room -= len(data)
        return self.f.write(data)

    def __getattr__(self, name):
        return getattr(self.f, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.f.close()


def test_a_metrics_file_on_a_full_disk_is_not_left_and_the_owner_is_told(make_bt, owner, tmp_path,
                                                                        monkeypatch):
    real = _files._open

    def opened(path):
        f = real(path)
        return FullDisk(f, 40) if ".backtest_metrics.json." in os.path.basename(path) else f

    monkeypatch.setattr(_files, "_open", opened)
    out = tmp_path / "out"
    bt = BackTest(a1_ticks([100.0, 101.0, 102.0], 3, dt.date(2024, 3, 5)), INFOS, result_file=out)
    make_bt(bt, quote_queue=wc.ThreadChan())
    while "backtestfinished" not in owner.quote.get(timeout=10):
        pass
    metrics = out / "backtest_metrics.json"
    want = f"回测结果未能写入: {metrics}: OSError: [Errno {errno.ENOSPC}] {os.strerror(errno.ENOSPC)}"
    told = []
    assert wait_until(lambda: told.extend(x for x in drain(owner.ans) if isinstance(x, str)) or want in told, 10), told
    assert [x for x in drain(owner.exc) if isinstance(x, str)] == [want]
    # The table's file is whole; of the metrics file nothing is left, nor a temporary file.
    assert sorted(os.listdir(out)) == ["backtest_result.csv"]


def finished_run(folder, prices, draw_line, make_bt, stopped=False, orders=0):
    """A back-test of a1 at `prices` (three a day) into `folder`; returns its owner once the
    replay has ended (its thread ends once the results are written and the report printed).
    `stopped`: the owner stops it on its third quote; `orders`: it buys a lot on each of its first
    `orders` quotes, each filled before the next quote."""
    o = new_owner()
    bt = BackTest(a1_ticks(prices, 3, dt.date(2024, 3, 5)), INFOS, result_file=folder,
                  draw_line=draw_line)
    s = make_bt(bt, Notify=o.notify(), Reqqueue=o.req, Subscribequeue=o.subs,
                VTexception_queue=o.exc, quote_queue=wc.ThreadChan())
    seen = 0
    while "backtestfinished" not in (item := o.quote.get(timeout=10)):
        seen += 1
        if seen <= orders:
            q = item["quote"]
            o.req.put({"reqfuncname": "insert_order", "ReqID": seen, "InstrumentID": "a1",
                       "ExchangeID": "SHFE", "LimitPrice": q["LastPrice"], "Volume": 1,
                       "Direction": "Buy", "Offset": "Open", "_signal_quote": q})
            while not (isinstance(answer := o.ans.get(timeout=10), dict) and seen in answer):
                pass
            assert isinstance(answer[seen], dict), answer
        if stopped and seen == 3:
            s._exception_queue.put("stopped by its owner")
            # On once the stop is under way, or the replay could reach its end first.
            assert wait_until(lambda: not o.exc.empty(), 10)
    s.testquote.join(30)
    assert not s.testquote.is_alive()
    return o


# A file of this run that the disk refuses, after an earlier run left its files in the folder:
# the earlier run's file of that name goes, so the folder holds this run's results only. (With
# draw_line the results are the picture and the CSV, else the CSV and the metrics.)
@pytest.mark.parametrize("refused, draw_line", [
    ("backtest_result.csv", False),
    ("backtest_metrics.json", False),
    ("backtest_result.csv", True),
    ("backtest_equity.png", True),
])
def test_a_result_file_not_written_leaves_no_earlier_runs_file_beside_this_runs(
        make_bt, tmp_path, monkeypatch, refused, draw_line):
    out = tmp_path / "out"
    names = ["backtest_result.csv", "backtest_equity.png" if draw_line else "backtest_metrics.json"]
    finished_run(out, [100.0 + k for k in range(9)], draw_line, make_bt)
    assert sorted(os.listdir(out)) == sorted(names)
    earlier = {name: (out / name).read_bytes() for name in names}

    real = _files._open
    monkeypatch.setattr(_files, "_open", lambda path: FullDisk(real(path), 40) if os.path.basename(
        path).startswith(f".{refused}.") else real(path))
    o = finished_run(out, [100.0, 104.0, 103.0, 101.0, 102.0, 105.0], draw_line, make_bt)
    head = f"回测结果未能写入: {out / refused}: OSError: [Errno {errno.ENOSPC}] {os.strerror(errno.ENOSPC)}"
    (kept,) = [name for name in names if name != refused]

    # Only this run's file is left: its figures are of two trading days, the earlier run's of three.
    assert sorted(os.listdir(out)) == [kept] and (out / kept).read_bytes() != earlier[kept]
    told = [x for x in drain(o.ans) if isinstance(x, str)]
    assert told == [x for x in drain(o.exc) if isinstance(x, str)] == [f"{head}; 此前运行留下的同名文件已删除"]
    if kept == "backtest_metrics.json":
        metrics = json.loads((out / kept).read_text(encoding="utf-8"))
        assert (metrics["回测完成"], metrics["交易天数"]) == (True, 2)
    elif kept == "backtest_result.csv":
        assert (out / kept).read_text(encoding="utf-8").count("20240307") == 0


@pytest.mark.parametrize("place, told", [
    ("nothing", ""),
    ("a folder", ""),  # no run wrote it: it stays
    ("a file", "此前运行留下的同名文件已删除"),
    ("a file the system keeps", "此前运行留下的同名文件未能删除: PermissionError: kept"),
])
def test_what_becomes_of_the_earlier_file_is_told(tmp_path, monkeypatch, place, told):
    path = tmp_path / "backtest_result.csv"
    if place == "a folder":
        path.mkdir()
    elif place != "nothing":
        path.write_text("earlier\n")
    if place == "a file the system keeps":
        def refuse(p):
            raise PermissionError("kept")
        monkeypatch.setattr(_files.os, "remove", refuse)
    assert _files.drop_earlier(path) == told
    assert path.exists() == (place in ("a folder", "a file the system keeps"))
    error = OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
    text = f"{path}: OSError: {error}"
    assert _files.failure_text(path, error, told) == (f"{text}; {told}" if told else text)


def test_a_picture_that_cannot_be_drawn_takes_the_earlier_runs_picture_with_it(make_bt, tmp_path,
                                                                            monkeypatch):
    out = tmp_path / "out"
    finished_run(out, [100.0 + k for k in range(9)], True, make_bt)
    assert sorted(os.listdir(out)) == ["backtest_equity.png", "backtest_result.csv"]
    earlier = (out / "backtest_result.csv").read_bytes()

    def broken(self, path):
        raise RuntimeError("no backend")

    monkeypatch.setattr(BackTest, "draw_equity", broken)
    o = finished_run(out, [100.0, 104.0, 103.0, 101.0, 102.0, 105.0], True, make_bt)
    (text,) = [x for x in drain(o.ans) if isinstance(x, str)]
    assert text.startswith("回测结果未能生成: 资金曲线图未能绘制: RuntimeError: no backend\nTraceback ")
    assert "此前运行留下的同名文件已删除" in text
    # The CSV is this run's, and says the run is incomplete.
    assert os.listdir(out) == ["backtest_result.csv"]
    csv = (out / "backtest_result.csv").read_bytes()
    assert csv != earlier and csv.rstrip().splitlines()[-1].split(b",")[4] == b"Incomplete"


def results_of(draw_line):
    return sorted(["backtest_result.csv", "backtest_equity.png" if draw_line else "backtest_metrics.json"])


# Runs that alternate draw_line: the later one leaves its own results alone in the folder, never
# the earlier run's file of the other kind, whether it completed, was stopped by its owner or
# failed while its results were made (its risk figures could not be computed).
@pytest.mark.parametrize("end", ["complete", "stopped", "failed"])
@pytest.mark.parametrize("draw_line", [True, False])
def test_a_run_leaves_no_earlier_runs_file_of_the_other_kind(make_bt, tmp_path, monkeypatch,
                                                            draw_line, end):
    out = tmp_path / "out"
    finished_run(out, [100.0 + k for k in range(9)], not draw_line, make_bt)
    assert sorted(os.listdir(out)) == results_of(not draw_line)

    def broken(self, datas):
        raise RuntimeError("no figures")

    if end == "failed":
        monkeypatch.setattr(BackTest, "calculate_risk_metrics", broken)
    o = finished_run(out, [100.0, 104.0, 103.0, 101.0, 102.0, 105.0], draw_line, make_bt,
                     stopped=end == "stopped")
    assert sorted(os.listdir(out)) == results_of(draw_line)
    # What is there is this run's (two trading days, the earlier run's three) and says how it ended.
    csv = pl.read_csv(out / "backtest_result.csv")
    assert "20240307" not in csv["TradingDay"].cast(pl.String).to_list()
    assert csv["CombOffsetFlag"].fill_null("")[-1] == ("" if end == "complete" else "Incomplete")
    if not draw_line:
        metrics = json.loads((out / "backtest_metrics.json").read_text(encoding="utf-8"))
        assert metrics["回测完成"] is (end == "complete")
    assert not [x for x in drain(o.ans) if isinstance(x, str) and "未写" in x]


def test_a_run_with_nothing_to_replay_leaves_no_earlier_runs_file(make_bt, owner, tmp_path):
    """A driver with no rows: the run ends at once and writes no result, so none of an earlier
    run's stays as if it were this run's."""
    out = tmp_path / "out"
    out.mkdir()
    for name in set(results_of(True) + results_of(False)):
        (out / name).write_text("an earlier run's\n")
    s = make_bt(driver(result_file=str(out)), quote_queue=wc.ThreadChan())
    while "backtestfinished" not in owner.quote.get(timeout=10):
        pass
    assert wait_until(lambda: not s.testquote.is_alive(), 20)
    assert os.listdir(out) == []


# The order log (logs/order.csv under the session's flowfile) is the run's own: after a run of two
# orders, a run of one leaves its one, a run of none leaves none, whether complete or stopped.
@pytest.mark.parametrize("stopped", [False, True])
@pytest.mark.parametrize("orders", [1, 0])
def test_a_run_leaves_its_own_order_log_or_none(make_bt, tmp_path, orders, stopped):
    out, log = tmp_path / "out", tmp_path / "logs" / "order.csv"
    finished_run(out, [100.0 + k for k in range(9)], False, make_bt, orders=2)
    assert wait_until(lambda: log.exists() and pl.read_csv(log).height == 2, 10)
    o = finished_run(out, [100.0, 104.0, 103.0, 101.0, 102.0, 105.0], False, make_bt,
                     stopped=stopped, orders=orders)
    if orders:
        assert wait_until(lambda: log.exists() and pl.read_csv(log).height == 1, 10)
    else:
        assert not log.exists()
    assert not [x for x in drain(o.ans) if isinstance(x, str) and "未写" in x]


def test_an_earlier_file_of_the_other_kind_the_system_keeps_is_told(make_bt, tmp_path, monkeypatch):
    out = tmp_path / "out"
    finished_run(out, [100.0 + k for k in range(9)], True, make_bt)
    picture = out / "backtest_equity.png"
    real = os.remove

    def remove(path):
        if os.fspath(path) == str(picture):
            raise PermissionError("kept")
        real(path)

    monkeypatch.setattr(_files.os, "remove", remove)
    o = finished_run(out, [100.0, 104.0, 103.0, 101.0, 102.0, 105.0], False, make_bt)
    want = f"本次运行未写的结果文件: {picture}: 此前运行留下的同名文件未能删除: PermissionError: kept"
    told = [x for x in drain(o.ans) if isinstance(x, str)]
    assert told == [x for x in drain(o.exc) if isinstance(x, str)] == [want]
    assert sorted(os.listdir(out)) == sorted(results_of(False) + ["backtest_equity.png"])
