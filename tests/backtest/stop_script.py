"""The README's back-test loop in a process of its own, stopped by its user part way through; run
from the repository's top folder by test_user_stops.py.

argv: the quotes folder (quotes.parquet, instruments.json), the result folder, how the owner reads
its quotes ("get", "get(timeout)", "iteration"), how the run is stopped (STOPS below), options
("md": an MdBackTestApi beside the session; "draw": the driver draws the picture instead of writing
the metrics file) joined by ",", and the JSON file this process writes what it saw to, last thing
at exit."""
import atexit
import json
import os
import pathlib
import random
import signal
import sys
import threading
import time

# A child started from a script run in the background has SIGINT ignored: a user's has it.
signal.signal(signal.SIGINT, signal.default_int_handler)
DATA, OUT, STYLE, STOP, OPTIONS, REPORT = sys.argv[1:7]
OPTIONS = OPTIONS.split(",")
AT = 300  # the quote at which the user stops the run
# "in rows": a SIGINT a moment (0 to 4 ms) after the quote AT is taken, while the owner's get
# makes rows one step at a time (the KeyboardInterrupt's innermost frame is noted as "landed");
# "in get": a SIGINT while the owner's get makes the next row (the command before it just ended);
# "get waits": while the owner's get waits for a slow command; "strategy": in the strategy's own
# code; "caught": the same, in a loop run as a notebook cell or a REPL runs it, which reports the
# KeyboardInterrupt and goes on; "exception", "exit", "end": the owner's loop raises, calls
# sys.exit(3), or leaves the replay running and the script ends.
STOPS = ("in rows", "in get", "get waits", "strategy", "caught", "exception", "exit", "end")
assert STOP in STOPS, STOP
seen = {}


def report():
    # Registered first, so run last: after the package's own work at exit.
    if "stopped_at" in seen:
        seen["exit_after"] = time.monotonic() - seen.pop("stopped_at")
    # What the driver drew the picture's title from.
    if "bt" in globals():
        seen["title"] = bt._title()
    pathlib.Path(REPORT).write_text(json.dumps(seen), encoding="utf-8")


atexit.register(report)

sys.path.insert(0, "examples")
from strategy import MovingAverageCross, order_commands  # noqa: E402
from tarvesk.backtest import BackTest, ReplayRows  # noqa: E402
from tarvesk.libs import vantrel  # noqa: E402
from tarvesk.weftchannel import ThreadChan  # noqa: E402


def stopped():
    seen["stopped_at"] = time.monotonic()


def interrupt():
    stopped()
    os.kill(os.getpid(), signal.SIGINT)


class Session(vantrel.TraderBackTestApi):
    def get_account(self):
        # The command thread sends the SIGINT once the owner is back in get for its next quote.
        while not notify["quote_queue"]._idle():
            time.sleep(0.001)
        interrupt()
        if STOP == "get waits":
            time.sleep(1.0)
        return super().get_account()


if STOP == "in rows":
    # Rows made a step at a time: most of the owner's time in get is polars making them.
    ReplayRows.SLICE = 1
data, out = pathlib.Path(DATA), pathlib.Path(OUT)
bt = BackTest(data / "quotes.parquet", data / "instruments.json", balance=1_000_000.0,
              result_file=str(out), draw_line="draw" in OPTIONS)
notify = {"ans_queue": ThreadChan(), "rtn_queue": ThreadChan(), "quote_queue": ThreadChan()}
commands = ThreadChan()
td = Session("", "", "", bt, Reqqueue=commands, Notify=notify, flowfile=str(out),
             Subscribequeue=ThreadChan(), quote_queue=ThreadChan())
seen["shutdown_timeout"] = td._shutdown_timeout
if "md" in OPTIONS:
    vantrel.MdBackTestApi(bt, Notify={"ans_queue": ThreadChan()}, flowfile=str(out))
assert notify["ans_queue"].get(timeout=30) is True
strategies = {iid: MovingAverageCross(iid, exchange_id=bt.symbol_infos[iid]["ExchangeID"])
              for iid in bt.instruments}


def quotes():
    if STYLE == "iteration":
        yield from notify["quote_queue"]
    while True:
        yield notify["quote_queue"].get() if STYLE == "get" else notify["quote_queue"].get(timeout=60)


def run():
    n = 0
    for item in quotes():
        if "backtestfinished" in item:
            seen["finished"] = True
            return
        n += 1
        if n == AT:
            if STOP == "in rows":
                later = random.uniform(0.0, 0.004)
                threading.Thread(target=lambda: (time.sleep(later), interrupt())).start()
            elif STOP in ("in get", "get waits"):
                commands.put({"reqfuncname": "get_account", "ReqID": "user"})
            elif STOP in ("strategy", "caught"):
                interrupt()
            elif STOP == "exception":
                stopped()
                raise ZeroDivisionError("the strategy failed")
            elif STOP == "exit":
                stopped()
                sys.exit(3)
            else:
                stopped()
                return
        q = item["quote"]
        s = strategies[q["InstrumentID"]]
        for cmd in order_commands(s.on_quote(q), s.exchange_id, q):
            commands.put(cmd)
        while not notify["rtn_queue"].empty():
            notify["rtn_queue"].get_nowait()
        while not notify["ans_queue"].empty():
            notify["ans_queue"].get_nowait()


def drain(chan):
    items = []
    while not chan.empty():
        items.append(chan.get_nowait())
    return items


if STOP == "in rows":
    try:
        run()
    except KeyboardInterrupt as e:
        tb = e.__traceback__
        while tb.tb_next:
            tb = tb.tb_next
        seen["landed"] = f"{tb.tb_frame.f_code.co_filename}:{tb.tb_frame.f_code.co_name}"
        raise
elif STOP != "caught":
    run()
else:
    import code

    # As a notebook's cell or the REPL runs it: the KeyboardInterrupt is shown, not raised.
    code.InteractiveInterpreter(globals()).runcode(compile("run()", "<cell>", "exec"))
    td.testquote.join(30)
    seen["replay_ended"] = not td.testquote.is_alive()
    seen["end_message"] = any("backtestfinished" in x for x in drain(notify["quote_queue"]))
    seen["told"] = [x for x in drain(notify["ans_queue"]) if isinstance(x, str)]
    td._exception_queue.put("done")
    for t in [td.exception, *td.threads]:
        t.join(15)
