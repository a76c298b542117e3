"""The back-test of the example strategy over the recorded quotes of data/backtest.

It builds a BackTest driver over the sample quotes, a TraderBackTestApi and an MdBackTestApi, and
runs the same MovingAverageCross code as the live demo on every quote the replay releases, in
lockstep. When the replay ends the session prints its report, and the demo stops the session.
The result table (backtest_result.csv) and the driver's metrics are left in the result folder
when one is given; otherwise the run's temporary folder is removed at the end.

    python examples/backtest_demo.py [--result-folder DIR]
"""
from __future__ import annotations

import argparse
import pathlib
import shutil
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "examples"))

from strategy import MovingAverageCross, order_commands  # noqa: E402


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    ap.add_argument("--result-folder", default=None)
    args = ap.parse_args(argv)

    from tarvesk.backtest import BackTest
    from tarvesk.libs import vantrel
    from tarvesk.weftchannel import ThreadChan

    data = REPO / "data" / "backtest"
    folder = args.result_folder or tempfile.mkdtemp(prefix="tarvesk-backtest-")
    kept = args.result_folder is not None
    bt = BackTest([data / "rb2405.csv", data / "m2405.parquet"], data / "instruments.csv",
                  balance=1_000_000.0, result_file=folder)
    notify = {"ans_queue": ThreadChan(), "rtn_queue": ThreadChan(), "quote_queue": ThreadChan()}
    commands, stopped = ThreadChan(), ThreadChan()
    trader = vantrel.TraderBackTestApi("", "", "", bt, Reqqueue=commands, Notify=notify,
                                       Subscribequeue=ThreadChan(), quote_queue=ThreadChan(),
                                       VTexception_queue=stopped, flowfile=folder)
    md_answers = ThreadChan()
    vantrel.MdBackTestApi(bt, Notify={"ans_queue": md_answers}, flowfile=folder)
    ready = notify["ans_queue"].get(timeout=30) is True and md_answers.get(timeout=30) is True
    exchanges = {iid: info["ExchangeID"] for iid, info in bt.symbol_infos.items()}
    strategies = {iid: MovingAverageCross(iid, exchange_id=exchanges[iid]) for iid in bt.instruments}
    # Orders in a back-test are filled by its insert_order; a build without it only counts signals.
    trading = hasattr(vantrel.TraderBackTestApi, "insert_order")
    print(f"back-test of {', '.join(strategies)} from {bt.start_datetime} to {bt.end_datetime}; "
          f"results under {folder}" + ("" if kept else " (removed at the end)")
          + ("" if trading else " (orders not placed: signals only)"))

    quotes = sent = refused = 0
    started = time.monotonic()
    while True:
        item = notify["quote_queue"].get(timeout=60)
        if "backtestfinished" in item:
            break
        quote = item["quote"]
        quotes += 1
        strategy = strategies.get(quote["InstrumentID"])
        orders = strategy.on_quote(quote) if strategy else []
        if orders and trading:
            for command in order_commands(orders, exchanges[quote["InstrumentID"]], quote):
                commands.put(command)
                sent += 1
        while not notify["rtn_queue"].empty():
            notify["rtn_queue"].get_nowait()
        while not notify["ans_queue"].empty():
            answer = notify["ans_queue"].get_nowait()
            texts = [v for k, v in answer.items() if k != "return" and isinstance(v, str)] \
                if isinstance(answer, dict) else []
            refused += len(texts)
            if texts and refused == len(texts):
                print(f"order refused: {texts[0].strip()}")

    # The replay thread writes the table, prints the report and has the driver write its metrics
    # file; it ends when they are done. Then the session is stopped and its threads end.
    trader.testquote.join(60)
    metrics = pathlib.Path(folder) / "backtest_metrics.json"
    written = metrics.exists()
    trader._exception_queue.put("demo done")
    for t in [trader.exception, *trader.threads]:
        t.join(15)
    if not kept:
        shutil.rmtree(folder, ignore_errors=True)
    signals = sum(s.signals for s in strategies.values())
    print(f"done: {quotes} quotes in {time.monotonic() - started:.1f} s, {signals} crosses, "
          f"{sent} orders sent, {refused} refused; sessions ready: {ready}")
    return 0 if written else 1


if __name__ == "__main__":
    sys.exit(main())
