"""One back-test of the example strategy per parameter set, for sweeps run in a process pool.

`final_balance((short, long))` runs the strategy over data/backtest with those moving-average
windows in a temporary folder of its own, stops its session, removes the folder and returns the
account's closing balance. It is a plain function of a module, so a pool of `spawn` or
`forkserver` processes (or a Dask worker) can import and run it.
"""
from __future__ import annotations

import contextlib
import io
import pathlib
import shutil
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "examples"))

from strategy import MovingAverageCross, order_commands  # noqa: E402


def final_balance(windows: tuple[int, int]) -> float:
    """The closing balance of one back-test with (short, long) moving-average windows."""
    from tarvesk.backtest import BackTest
    from tarvesk.libs import vantrel
    from tarvesk.weftchannel import ThreadChan

    short, long = windows
    data, out = REPO / "data" / "backtest", pathlib.Path(tempfile.mkdtemp())
    with contextlib.redirect_stdout(io.StringIO()):  # the report of each run is not wanted here
        bt = BackTest([data / "rb2405.csv", data / "m2405.parquet"], data / "instruments.csv",
                      balance=1_000_000.0, result_file=str(out))
        notify = {"ans_queue": ThreadChan(), "rtn_queue": ThreadChan(), "quote_queue": ThreadChan()}
        commands = ThreadChan()
        td = vantrel.TraderBackTestApi("", "", "", bt, Reqqueue=commands, Notify=notify, flowfile=str(out),
                                       Subscribequeue=ThreadChan(), quote_queue=ThreadChan())
        vantrel.MdBackTestApi(bt, Notify={"ans_queue": ThreadChan()}, flowfile=str(out))
        assert notify["ans_queue"].get(timeout=30) is True  # LoginReady: the books are seeded
        strategies = {iid: MovingAverageCross(iid, short, long, exchange_id=bt.symbol_infos[iid]["ExchangeID"])
                      for iid in bt.instruments}
        while "backtestfinished" not in (item := notify["quote_queue"].get(timeout=60)):
            q = item["quote"]
            s = strategies[q["InstrumentID"]]
            for cmd in order_commands(s.on_quote(q), s.exchange_id, q):
                commands.put(cmd)
            for chan in (notify["rtn_queue"], notify["ans_queue"]):  # read what the session sends
                while not chan.empty():
                    chan.get_nowait()
        td.testquote.join(60)
        balance = float(td.get_account()["Balance"])
        td._exception_queue.put("done")
        for t in [td.exception, *td.threads]:
            t.join(15)
    shutil.rmtree(out)
    return balance
