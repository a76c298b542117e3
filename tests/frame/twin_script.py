"""One scripted back-test and one scripted live order session, run in a process of their own; writes
what they leave (the result table, the books, the send lines, the pushes) to the JSON file named
by argv[1]. argv[2] is how many dict-watcher ids other code holds before the package is imported:
"0", "1" or "all". Started from the repository's top folder by test_fast_path_twins.py."""
import contextlib
import ctypes
import io
import json
import pathlib
import re
import sys
import tempfile
import threading
import time

OUT, HELD = pathlib.Path(sys.argv[1]), sys.argv[2]

# Other code's dict watchers (a profiler, a tracer, another library), taken before the package is.
WATCHER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                           ctypes.c_void_p)
never_told = WATCHER(lambda *args: 0)
held = []
if HELD != "0":
    add = ctypes.pythonapi.PyDict_AddWatcher
    add.argtypes, add.restype = [WATCHER], ctypes.c_int
    while HELD == "all" or len(held) < int(HELD):
        try:
            held.append(add(never_told))
        except (RuntimeError, ValueError):  # no id left
            break

# A fallback is said once in each session's daily log; the package's default log folder (not
# writable on every install) is left alone.
import datetime  # noqa: E402
import importlib.util  # noqa: E402

LIBS = pathlib.Path(importlib.util.find_spec("tarvesk.libs").submodule_search_locations[0])
DAILY_LOG = LIBS / "logs" / (datetime.date.today().isoformat() + ".txt")


def fallback_lines(daily_log):
    text = daily_log.read_text(encoding="utf-8") if daily_log.exists() else ""
    return [ln.split(" -", 1)[-1] for ln in text.splitlines() if "the generic path is taken" in ln]


def session_fallbacks(root):
    """The fallback lines of each session's daily log under `root`, by the log's folder."""
    return {str(log.parent.relative_to(root)): fallback_lines(log)
            for log in sorted(root.rglob("????-??-??.txt"))}


logged_before = len(fallback_lines(DAILY_LOG))

sys.path.insert(0, "examples")
from strategy import MovingAverageCross, order_commands  # noqa: E402
from tarvesk.backtest import BackTest, ReplayRows  # noqa: E402
from tarvesk.libs import vantrel  # noqa: E402
from tarvesk.simfront import SimFront  # noqa: E402
from tarvesk.weftchannel import ThreadChan  # noqa: E402

LATENCY = re.compile(r"\d+\.\d+ ms")
SPINNER = "初始化中"  # the wait for the books: as many frames as it took
STAMP = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?|\d\d:\d\d:\d\d(\.\d+)?")
CLOCK_KEYS = re.compile(r"Time$|Millisec$|^ActionDay$|^InsertDate$|^local_|^latency|^lat$")


def plain(o):
    """`o` as text-keyed JSON-able values, with wall-clock times blanked."""
    if isinstance(o, dict):
        return [[str(k), "<clock>" if CLOCK_KEYS.search(str(k)) else plain(v)] for k, v in o.items()]
    if isinstance(o, (list, tuple)):
        return [plain(v) for v in o]
    if isinstance(o, float):
        return o.hex()
    if isinstance(o, str):
        return STAMP.sub("<clock>", o)
    if o is None or isinstance(o, (int, bool)):
        return o
    return STAMP.sub("<clock>", repr(o))


def books(session):
    """Every book as it stands, its records in the order they were filed."""
    return {k: plain(v) for k, v in vars(session).items()
            if k.endswith("Dict") and isinstance(v, dict)}


def drain(chan):
    items = []
    while not chan.empty():
        items.append(chan.get_nowait())
    return items


def stop(session):
    session._exception_queue.put("done")
    for t in [session.exception, *session.threads]:
        t.join(30)
    assert not any(t.is_alive() for t in [session.exception, *session.threads])


# Which thread made the back-test's rows (the one that reads their slices): the owner's, in its get,
# with the fast paths on; the replay thread with them off.
rows_made_on = {"owner": 0, "replay": 0}
read_slices = ReplayRows._slices


def recorded_slices(self, *args, **kw):
    for part in read_slices(self, *args, **kw):
        on_owner = threading.current_thread() is threading.main_thread()
        rows_made_on["owner" if on_owner else "replay"] += 1
        yield part


ReplayRows._slices = recorded_slices


def backtest(out):
    data = pathlib.Path("data/backtest")
    bt = BackTest([data / "rb2405.csv", data / "m2405.parquet"], data / "instruments.csv",
                  balance=1_000_000.0, result_file=str(out), draw_line=False)
    notify = {"ans_queue": ThreadChan(), "rtn_queue": ThreadChan(), "quote_queue": ThreadChan()}
    commands = ThreadChan()
    td = vantrel.TraderBackTestApi("", "", "", bt, Reqqueue=commands, Notify=notify,
                                   flowfile=str(out), Subscribequeue=ThreadChan(),
                                   quote_queue=ThreadChan())
    vantrel.MdBackTestApi(bt, Notify={"ans_queue": ThreadChan()}, flowfile=str(out))
    strategies = {iid: MovingAverageCross(iid, exchange_id=bt.symbol_infos[iid]["ExchangeID"])
                  for iid in bt.instruments}
    quotes = []
    while "backtestfinished" not in (item := notify["quote_queue"].get(timeout=120)):
        q = item["quote"]
        quotes.append(plain(q))
        s = strategies[q["InstrumentID"]]
        for cmd in order_commands(s.on_quote(q), s.exchange_id, q):
            commands.put(cmd)
    td.testquote.join(120)
    assert not td.testquote.is_alive()
    result = (out / "backtest_result.csv").read_text(encoding="utf-8")
    stop(td)
    return {"result": result, "books": books(td), "quote_pushes": quotes,
            "rtn_pushes": plain(drain(notify["rtn_queue"])),
            "ans_pushes": plain(drain(notify["ans_queue"]))}


def wait_for(what, timeout=60):
    end = time.monotonic() + timeout
    while not what():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.01)


HOLD_ID = -1  # a request number the session never gives


class HeldQueries:
    """While an action's returns are booked, the session's query sender is kept on a request of the
    script's own that goes nowhere, so every account and position refresh those returns ask for
    waits in the query channel and is merged there: one per kind, whichever worker asked first.
    Without it the sender takes one at once or not, and the count (so every later request number)
    follows the workers' timing. On leaving, the queries go and the session is waited for until
    every one has been answered and booked."""

    def __init__(self, td, sim, collect):
        self.td, self.sim, self.collect = td, sim, collect
        self.entered, self.release = threading.Event(), threading.Event()

    def held(self, field, request_id):
        self.entered.set()
        self.release.wait(120)
        return -1  # not sent: nothing is logged, nothing is waited for

    def __enter__(self):
        td = self.td
        kw = {"reqfuncname": "ReqQryTradingAccount", "reqfunc": "ReqQry", "nRequestID": HOLD_ID,
              "no_log": True, "no_back": True}
        td._ReqID[HOLD_ID] = kw
        td._sendReqQryqueue.put((self.held, None, "held", kw))
        wait_for(self.entered.is_set)
        return self

    def __exit__(self, *exc):
        self.release.set()
        td = self.td
        wait_for(lambda: not td._ReqID.get(HOLD_ID, {}).get("on_road"))
        del td._ReqID[HOLD_ID]
        with contextlib.suppress(ValueError):  # the latest request sent, unless one went since
            td._nRequestID_req.remove(HOLD_ID)
        if exc[0] is None:
            settled(td, self.sim, self.collect)


def settled(td, sim, collect):
    """Waits until the session has nothing left to do: every request it numbered has reached the
    front and been answered and booked, every return and book-file request taken, and no push
    left unread, seen so twice in a row (a worker may still hold the last item it took)."""
    quiet = 0

    def idle():
        nonlocal quiet
        sent = [r["nRequestID"] for r in sim.requests(front="td")]
        now = (collect() == 0 and max(sent, default=0) == td._nRequestID and
               all(getattr(td, q).empty() for q in QUEUES) and not td._order_trade and
               not any(r.get("on_road") for r in list(td._ReqID.values())))
        quiet = quiet + 1 if now else 0
        return quiet >= 2
    wait_for(idle)


QUEUES = ("_sendReqQryqueue", "_sendReqQryqueue_order", "_sendOnRspqueue", "_OnRtnOrderqueue",
          "_OnRtnTradequeue", "_save_data_queue")


class TwinTrader(vantrel.TraderApi):
    """The market stands still in this script: the snapshot asked once serves every order's price
    checks, so an order asks nothing of the query sender while it is held."""
    still = None

    def get_quote(self, i):
        return dict(self.still) if self.still is not None else super().get_quote(i)


TICK = dict(InstrumentID="rb2505", LastPrice=3250.0, Volume=1, BidPrice1=3249.0,
            BidVolume1=100000, AskPrice1=3251.0, AskVolume1=100000)


def order(side, offset, volume, price):
    return {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": price, "Volume": volume,
            "Direction": side, "Offset": offset, "avoid_self_trade": False, "HedgeFlag": "1",
            "advanced": None, "OrderMemo": "twin"}


def live(out):
    sim = SimFront("data/sim/demo.json").start()
    ans, rtn, quotes, orders = ThreadChan(), ThreadChan(), ThreadChan(), ThreadChan()
    notify = {"ans_queue": ans, "rtn_queue": rtn, "quote_queue": quotes, "ans_order_queue": orders}
    lines = io.StringIO()
    with contextlib.redirect_stdout(lines):
        td = TwinTrader(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                        AuthCode=sim.auth_code, TradeFrontAddr=sim.td_front, Notify=notify,
                        Reqqueue=ThreadChan(), Orderqueue=ThreadChan(), flowfile=str(out))
        assert ans.get(timeout=60) is True
        pushes = {}

        def collect():
            # Each kind in its order: the order and trade workers push side by side.
            got = drain(rtn)
            for p in got:
                pushes.setdefault(next(iter(p)), []).append(p)
            return len(got)

        settled(td, sim, collect)
        sim.push_tick(TICK)
        td.still = td.get_market_data({"InstrumentID": "rb2505"})
        assert td.still is not None
        settled(td, sim, collect)
        sent = []
        script = [("Buy", "Open", 2, 3300.0), ("Buy", "Open", 1, 3300.0),
                  ("Sell", "CloseToday", 2, 3200.0), ("Sell", "Open", 1, 3200.0)]
        for n, (side, offset, volume, price) in enumerate(script, 1):
            sim.push_tick(TICK)  # the same quote before every order
            with HeldQueries(td, sim, collect):
                r = td.insert_order(order(side, offset, volume, price))
                assert isinstance(r, dict), r
                sent.append(list(r))  # the order id; its record is the book's, compared there
                order_id = next(iter(r))
                # its trade booked and pushed, and the order's last push made, before the queries go
                wait_for(lambda: len(sim.book("trades")) >= n)
                wait_for(lambda: (collect(), len(pushes.get("trade", ())) >= n)[1] and
                         len(td._TradeDict) >= n and not td._order_trade and any(
                             p["order"].get(order_id, {}).get("OrderStatus") == "0"
                             for p in pushes.get("order", ())))
        # one that rests, then is cancelled
        with HeldQueries(td, sim, collect):
            r = td.insert_order(order("Buy", "Open", 1, 3100.0))
            assert isinstance(r, dict), r
            sent.append(list(r))
            order_id = next(iter(r))
            wait_for(lambda: (collect(), any(
                p["order"].get(order_id, {}).get("OrderStatus") == "3"
                for p in pushes.get("order", ())))[1])
        with HeldQueries(td, sim, collect):
            cancelled = td.cancel_order({"order_id": order_id, "OrderMemo": "twin"})
            sent.append(type(cancelled).__name__)
            # the worker pushes the cancelled order once it has filed all of it
            wait_for(lambda: (collect(), any(
                p["order"].get(order_id, {}).get("OrderStatus") == "5"
                for p in pushes.get("order", ())))[1])
        assert td._AccountDict["FrozenMargin"] == 0 and td._AccountDict["FrozenCommission"] == 0
        positions = plain(td.get_position())
        kept = books(td)
        stop(td)
    sim.stop()
    collect()
    daily = next((out / "logs").rglob("????-??-??.txt")).read_text(encoding="utf-8")
    # What the session said it sent, in the order it sent it.
    send_lines = [STAMP.sub("<clock>", ln) for ln in daily.splitlines() if "发送成功" in ln]
    printed = [LATENCY.sub("<ms>", STAMP.sub("<clock>", ln.replace(str(out), "<out>")))
               for ln in lines.getvalue().splitlines() if ln.strip() and not ln.startswith(SPINNER)]
    csv_books = {f.name: [STAMP.sub("<clock>", ln) for ln in
                          f.read_text(encoding="utf-8").splitlines()]
                 for f in sorted((out / "logs").rglob("*.csv"))}
    return {"books": kept, "positions": positions, "sent": sent, "send_lines": send_lines,
            "printed": printed, "csv_books": csv_books,
            "pushes": {k: plain(v) for k, v in pushes.items()}}


with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as folder:
    root = pathlib.Path(folder)
    (root / "bt").mkdir()
    (root / "live").mkdir()
    report = {"held": len(held), "fast_paths": vantrel._fast_paths,
              "backtest": backtest(root / "bt"), "live": live(root / "live"),
              "rows_made_on": rows_made_on}
    report["fallbacks"] = session_fallbacks(root)
    report["package_fallbacks"] = fallback_lines(DAILY_LOG)[logged_before:]
OUT.write_text(json.dumps(report, ensure_ascii=False, indent=0), encoding="utf-8")
