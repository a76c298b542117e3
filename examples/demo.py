"""A small tour of the companions: channels, the rate gate, worker threads and records.

Until the sessions exist, `make demo` runs this: a query worker paced by the rate gate, a
quote feed from a child process, a worker that fails and is reported, and the records that
carry orders and quotes, shown as a polars table.
"""
from __future__ import annotations

import multiprocessing as mp
import time

import polars as pl

from tarvesk.weftchannel import ProcessChan, ThreadChan, WorkThread
from tarvesk.weftstruct import Order, Quote

STOP = "exception"


def query_worker(requests: ThreadChan, gate: ThreadChan, answers: ThreadChan, start: float) -> None:
    """Sends each request once the rate gate lets its class through."""
    for record in requests:
        if record == STOP:
            return
        while not gate.enable_reqtime(record):
            pass
        gate.add_reqtime(record)
        answers.put((record["reqfuncname"], round(time.monotonic() - start, 2)))


def quote_feed(quotes: ProcessChan, n: int) -> None:
    """Child process: publishes n ticks of one instrument."""
    for i in range(n):
        quotes.put(Quote().update({"InstrumentID": "rb2505", "LastPrice": 3500.0 + i, "Volume": 10 * (i + 1)}))
    quotes.put(STOP)


def broken_worker() -> None:
    raise RuntimeError("front refused the request")


def main() -> None:
    print("== rate gate: 2 queries per second, 5 queued")
    table = {"Session": 6, "ReqQry": 2, "OrderInsert": 6, "OrderAction": 6}
    requests, answers, errors = ThreadChan(), ThreadChan(), ThreadChan()
    gate = ThreadChan(maxsize=1, maxlen=table)
    start = time.monotonic()
    worker = WorkThread(target=query_worker, args=(requests, gate, answers, start), kwargs={},
                        exception_queue=errors, name_prefix="demo")
    worker.start()
    for name in ("ReqQryInstrument", "ReqQryOrder", "ReqQryTrade", "ReqQryInvestorPosition", "ReqQryTradingAccount"):
        requests.put({"reqfuncname": name, "reqfunc": "ReqQry"})
    for _ in range(5):
        name, at = answers.get(timeout=10)
        print(f"  sent {name:<24} at {at:4.2f} s")
    requests.put(STOP)
    worker.join()

    print("== quotes from a child process")
    quotes = ProcessChan()
    child = mp.get_context("spawn").Process(target=quote_feed, args=(quotes, 3))
    child.start()
    for tick in quotes:
        if tick == STOP:
            break
        print(f"  {tick['InstrumentID']} last {tick['LastPrice']} volume {tick['Volume']}")
    child.join()

    print("== a failing worker is reported once")
    failing = WorkThread(target=broken_worker, args=(), kwargs={}, exception_queue=errors, name_prefix="demo")
    failing.start()
    failing.join()
    report = errors.get(timeout=5)
    thread = report.splitlines()[0].split()[-1].rstrip(":")
    print(f"  {report.strip().splitlines()[-1]} (from thread {thread})")

    print("== order records as a table")
    orders = [
        Order().update({"InstrumentID": "rb2505", "Direction": "0", "LimitPrice": 3500.0, "VolumeTotalOriginal": 2,
                        "OrderStatus": "a", "order_id": "1_7_1"}),
        Order().update({"InstrumentID": "ag2506", "Direction": "1", "LimitPrice": 7800.0, "VolumeTotalOriginal": 1,
                        "OrderStatus": "a", "order_id": "1_7_2"}),
    ]
    print(pl.DataFrame(orders).select(
        "order_id", "InstrumentID", "Direction", "LimitPrice", "VolumeTotalOriginal", "OrderStatus"))


if __name__ == "__main__":
    main()
