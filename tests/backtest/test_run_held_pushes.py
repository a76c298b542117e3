"""The owner's channels hold no one for good: a bounded rtn_queue or ans_queue the strategy stops
reading ends the run as stalled, naming the channel, with the results of what ran written and every
thread ended; a constructor whose channel has no room for its opening pushes refuses it by name. And a
run cut between a quote's booking and its marking closes at the last quote it marked."""
import json
import queue
import threading
import time

import polars as pl
import pytest

from tarvesk import weftchannel as wc
from tarvesk.backtest import BackTest
from tarvesk.libs import vantrel

from backtest_kit import a1_ticks, four_a_day, lines_on, new_owner
from session_kit import wait_until

INFOS = {"a1": {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 1.0,
                "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 2.0}}
ROWS = 40
STALL = 0.5


def buy(q, req):
    return {"reqfuncname": "insert_order", "InstrumentID": "a1", "LimitPrice": q["LastPrice"],
            "Volume": 1, "Direction": "Buy", "Offset": "Open", "ExchangeID": "SHFE",
            "_signal_quote": q, "ReqID": req}


def session_threads(s):
    return (s.newquote, s.testquote, s.reqoperation, s.savedata, s.sendrsp, s.sendreqqry, s.exception)


def read_quotes(owner, act):
    """The owner's loop on its quote channel until the end message: act(quote, n) on each quote may
    give a new deadline. Returns the quotes and whether the end message came."""
    got, deadline = [], time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            item = owner.quote.get(timeout=0.2)
        except queue.Empty:
            continue
        if "backtestfinished" in item:
            return got, True
        got.append(item["quote"])
        deadline = act(item["quote"], len(got)) or deadline
    return got, False


def assert_ended_as_stalled(s, out, capsys, told_on, name, deadline):
    """The run ended as stalled on Notify[name]: every thread ended by `deadline`, the reason told
    on `told_on`, the results written and marked incomplete with it."""
    for t in session_threads(s):
        t.join(max(0.0, deadline - time.monotonic()))
    assert [t.name for t in session_threads(s) if t.is_alive()] == []
    reason = f"回测停滞:推送超过{STALL}秒放不进Notify['{name}'](通道已满,策略没有取走推送)"
    told = [x for x in lines_on(told_on) if x.startswith("回测中止:")]
    assert told == ["回测中止:" + reason]
    metrics = json.loads((out / "backtest_metrics.json").read_text(encoding="utf-8"))
    assert metrics["回测完成"] is False and metrics["未完成原因"] == reason
    assert pl.read_csv(out / "backtest_result.csv")["CombOffsetFlag"][-1] == "Incomplete"
    assert f"回测结果(未完成,{reason}):" in capsys.readouterr().out


def test_a_bounded_rtn_queue_that_stops_being_read_at_a_fill_ends_the_run_as_stalled(
        make_bt, owner, tmp_path, capsys):
    out = tmp_path / "out"
    owner.rtn = wc.ThreadChan(maxsize=8)
    s = make_bt(BackTest(four_a_day(ROWS), INFOS, balance=100_000.0, result_file=out),
                quote_queue=wc.ThreadChan())
    s._backtest_stall_timeout = STALL

    def act(quote, n):
        while n <= 3 and not owner.rtn.empty():
            owner.rtn.get_nowait()
        if n == 3:
            # The fill's four pushes go on a channel read no more.
            owner.req.put(buy(quote, "fill"))
            return time.monotonic() + STALL + s._shutdown_timeout

    got, finished = read_quotes(owner, act)
    assert finished and 3 <= len(got) < ROWS
    # Every thread ends within the stall time-out and the shutdown time-out.
    assert_ended_as_stalled(s, out, capsys, owner.ans, "rtn_queue",
                            time.monotonic() + STALL + s._shutdown_timeout)


# The quote the order of the ans_queue test is sent on.
ORDER_AT = 3


def stall_ended_by(side):
    """A session whose stall time-out is STALL on one side of a held answer only: the command
    worker's put that waits for room ("put"), or the clock that waits for the order to end
    ("clock"); the other side waits 60 s, so the side named ends the run."""
    class Session(vantrel.TraderBackTestApi):
        @property
        def _backtest_stall_timeout(self):
            worker = getattr(self, "reqoperation", None)
            on_worker = worker is not None and threading.current_thread().name == worker.name
            return STALL if on_worker == (side == "put") else 60.0
    return Session


# The owner's kinds of bounded channel: the package's, and one that only takes a put's time-out.
@pytest.mark.parametrize("kind", [wc.ThreadChan, queue.Queue])
@pytest.mark.parametrize("side", ["put", "clock"])
def test_a_bounded_ans_queue_that_stops_being_read_ends_the_run_as_stalled(
        make_bt, owner, tmp_path, capsys, kind, side):
    out = tmp_path / "out"
    # LoginReady fills it, and the owner never reads it: the order's answer finds no room.
    owner.ans = kind(maxsize=1)
    s = make_bt(BackTest(four_a_day(ROWS), INFOS, balance=100_000.0, result_file=out),
                cls=stall_ended_by(side), quote_queue=wc.ThreadChan())
    stopped = []

    def act(quote, n):
        if n == ORDER_AT:
            owner.req.put(buy(quote, "fill"))
            stopped.append(time.monotonic() + STALL + s._shutdown_timeout)
            return stopped[0]

    got, finished = read_quotes(owner, act)
    # The order never runs to its end, so no row goes after the one it was sent on: not even once
    # the put gave up and its thread is back, before the stop reaches the exception thread.
    assert finished and len(got) == ORDER_AT
    # Every thread ends within the stall time-out and the shutdown time-out from the order on; the
    # reason goes on VTexception_queue, as ans_queue has no room for it.
    assert_ended_as_stalled(s, out, capsys, owner.exc, "ans_queue", stopped[0])
    assert owner.ans.get_nowait() is True and owner.ans.empty()


def full_chan():
    chan = wc.ThreadChan(maxsize=1)
    chan.put("taken")
    return chan


# The session, the owner's channel that has no room, and the opening push it cannot take (the
# instruments on rtn_queue, LoginReady on ans_queue).
@pytest.mark.parametrize("cls, name", [("TraderBackTestApi", "rtn_queue"),
                                       ("TraderBackTestApi", "ans_queue"),
                                       ("MdBackTestApi", "ans_queue")])
def test_a_constructor_whose_channel_has_no_room_refuses_it_by_name(tmp_path, cls, name):
    owner = new_owner()
    notify = owner.notify()
    notify[name] = full_chan()
    outcome = {}
    bt = BackTest(four_a_day(8), INFOS, balance=100_000.0, result_file=tmp_path / "out")

    def construct():
        try:
            if cls == "MdBackTestApi":
                outcome["session"] = vantrel.MdBackTestApi(bt, owner.subs, owner.quote,
                                                           Notify=notify, flowfile=str(tmp_path))
            else:
                outcome["session"] = vantrel.TraderBackTestApi(
                    "9999", "u1", "pw", bt, Notify=notify, Reqqueue=owner.req,
                    flowfile=str(tmp_path))
        except Exception as e:  # noqa: BLE001  (what the constructor raised is the result)
            outcome["error"] = e

    t = threading.Thread(target=construct, daemon=True)
    t.start()
    t.join(20)
    assert not t.is_alive(), "the constructor did not return"
    assert "session" not in outcome
    error = outcome["error"]
    assert isinstance(error, ValueError) and str(error).startswith(f"{cls}: Notify['{name}']")


# A spread and its legs: get_comb_position asks for the three quotes on Subscribequeue.
SPREAD = {iid: {"ExchangeID": "DCE", "ProductID": "m", "VolumeMultiple": 10, "PriceTick": 1.0,
                "ProductClass": cls, "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 1.5}
          for iid, cls in [("SP m2405&m2409", "3"), ("m2405", "1"), ("m2409", "1")]}


# Each caller of a put to a channel the owner gave that the back-test made around its door: the
# session, a call that makes one put to `chan`, and that put. A subscription command's put is made
# by the command worker.
def spread_position(make, chan):
    s = make(Subscribequeue=chan)
    return s, lambda: s.get_comb_position("SP m2405&m2409"), {
        "Subscribe": ["SP m2405&m2409", "m2405", "m2409"]}


def subscribe_command(make, chan):
    s = make(Subscribequeue=chan)
    return s, lambda: s._Reqqueue.put({"Subscribe": ["m2405"]}), {"Subscribe": ["m2405"]}


def market_data_answer(make, chan):
    s = make()
    md = vantrel.MdBackTestApi(s.backtest, Notify={"rtn_queue": chan}, flowfile=s._flowfile)
    return s, lambda: md.ReqBack({"n": 1}, True), {"n": 1}


# A bounded channel of each kind: a put without room waits while the session runs (it goes in
# once the owner takes an item), and its caller goes once the session stops, that put dropped.
@pytest.mark.parametrize("kind", [wc.ThreadChan, queue.Queue])
@pytest.mark.parametrize("caller", [spread_position, subscribe_command, market_data_answer])
def test_a_put_without_room_lets_its_caller_go_when_the_session_stops(make_bt, kind, caller):
    chan = kind(maxsize=1)
    bt = BackTest(four_a_day(8), dict(INFOS, **SPREAD), balance=100_000.0)
    s, call, put = caller(lambda **kw: make_bt(bt, **kw), chan)
    call()
    assert wait_until(lambda: not chan.empty(), 10)
    if caller is subscribe_command:
        call()
        call()
        held = s.reqoperation
    else:
        held = threading.Thread(target=lambda: (call(), call()), daemon=True)
        held.start()
    assert chan.get(timeout=10) == put
    assert wait_until(lambda: not chan.empty(), 10)  # the second, and the third waits for room
    s._exception_queue.put("test over")
    held.join(20)
    assert not held.is_alive(), "the caller still waits for room after the stop"
    assert chan.get_nowait() == put and chan.empty()


# The stop's last word finds the owner's VTexception_queue full: the stop ends all the same, the
# word left out, whatever the owner read of the channel before.
@pytest.mark.parametrize("kind", [wc.ThreadChan, queue.Queue])
def test_a_full_vtexception_queue_holds_no_stop(make_bt, owner, tmp_path, kind):
    owner.exc = kind(maxsize=1)
    owner.exc.put("taken")
    s = make_bt(BackTest(four_a_day(8), INFOS, balance=100_000.0, result_file=tmp_path / "out"),
                quote_queue=wc.ThreadChan())
    s._exception_queue.put("test over")
    for t in session_threads(s):
        t.join(20)
    assert [t.name for t in session_threads(s) if t.is_alive()] == []
    assert owner.exc.get_nowait() == "taken" and owner.exc.empty()


def test_a_run_cut_between_a_booking_and_its_marking_closes_at_the_last_marked_quote(
        make_bt, owner, tmp_path):
    # No turnover: a tick's booking needs no volume multiple, its marking does.
    ticks = a1_ticks([100.0 + k for k in range(12)], 4, __import__("datetime").date(2024, 3, 11))
    ticks = ticks.with_columns(pl.lit(0.0).alias("Turnover"))
    out = tmp_path / "out"
    bt = BackTest(ticks, INFOS, balance=100_000.0, result_file=out)
    s = make_bt(bt, quote_queue=wc.ProcessChan())
    got, balances, finished = [], [], False
    while not finished:
        item = owner.quote.get(timeout=30)
        finished = "backtestfinished" in item
        if finished:
            break
        got.append(item["quote"])
        # The account as marked at this quote: the last push before it.
        while not owner.rtn.empty():
            push = owner.rtn.get_nowait()
            if isinstance(push, dict) and "account" in push:
                balance = push["account"]["Balance"]
        balances.append(balance)
        if len(got) == 1:
            owner.req.put(buy(item["quote"], 1))
            while not (isinstance(a := owner.ans.get(timeout=30), dict) and 1 in a):
                pass
        if len(got) == 6:
            # The next quote is booked, and its marking fails.
            s.get_symbol_info("a1")["VolumeMultiple"] = "ten"
    assert len(got) == 6
    assert wait_until(lambda: (out / "backtest_metrics.json").exists(), 20)
    metrics = json.loads((out / "backtest_metrics.json").read_text(encoding="utf-8"))
    table = pl.read_csv(out / "backtest_result.csv", try_parse_dates=True)
    last = got[-1]
    assert table["CombOffsetFlag"][-1] == "Incomplete"
    assert table["ctp_datetime"][-1] == last["ctp_datetime"]
    assert metrics["回放至"] == str(last["ctp_datetime"])[:19]
    # The balance is the one marked at that quote: the long lot at its last price.
    assert table["Balance"][-1] == balances[-1] == 100_000.0 - 2.0 + (last["LastPrice"] - 100.0) * 10


PAIR = {iid: dict(INFOS["a1"]) for iid in ("a1", "b1")}


def pair_ticks():
    """a1 and b1 ticking at the same instants, a second apart over one trading day, a1's row
    replayed first at each; b1's price moves on every tick."""
    a1 = a1_ticks([100.0 + k % 3 for k in range(30)], 30, __import__("datetime").date(2024, 3, 11))
    b1 = a1_ticks([200.0 + k for k in range(30)], 30, __import__("datetime").date(2024, 3, 11))
    b1 = b1.with_columns(pl.lit("b1").alias("InstrumentID"), (pl.col("LastPrice") * 2).alias("UpperLimitPrice"),
                         (pl.col("LastPrice") / 2).alias("LowerLimitPrice"))
    return [a1, b1]


# The quote (its count, from 1) on which the owner stops: a1's (the first of its instant's two
# rows, b1's still to come) or b1's (the instant's last).
@pytest.mark.parametrize("stop_at", [9, 10, 15, 22])
def test_a_run_cut_within_an_instant_closes_at_that_instants_quotes(make_bt, owner, tmp_path, stop_at):
    """Stopped by its owner (as a poller stops on its Ctrl-C) after it took a1's quote of an
    instant whose b1 quote it has not: the closing row, stamped at that instant, values the b1
    lot at b1's quote of that instant, as a recomputation at its stamp does."""
    out = tmp_path / "out"
    a1, b1 = pair_ticks()
    s = make_bt(BackTest([a1, b1], PAIR, balance=100_000.0, result_file=out), quote_queue=wc.ThreadChan())
    got, fill = [], None
    while len(got) < stop_at:
        item = owner.quote.get(timeout=30)
        assert "backtestfinished" not in item
        got.append(item["quote"])
        if len(got) == 2:
            owner.req.put(dict(buy(item["quote"], 1), InstrumentID="b1", LimitPrice=item["quote"]["LastPrice"]))
            while not (isinstance(a := owner.ans.get(timeout=30), dict) and 1 in a):
                pass
            (order,) = a[1].values()
            fill = order["trades_list"][0]["Price"]
    s._exception_queue.put("用户中断(KeyboardInterrupt)")
    # Back in get only once the stop is under way: no row is released after the one taken last.
    assert wait_until(lambda: not owner.exc.empty(), 10)
    assert "backtestfinished" in owner.quote.get(timeout=30)
    assert wait_until(lambda: (out / "backtest_metrics.json").exists(), 20)
    closing = pl.read_csv(out / "backtest_result.csv", try_parse_dates=True).row(-1, named=True)
    assert closing["CombOffsetFlag"] == "Incomplete"
    stamp = got[-1]["ctp_datetime"]
    assert closing["ctp_datetime"] == stamp
    # b1's quote of the stamp's instant, whether the owner took it or not.
    at_stamp = b1.with_columns(when=pl.col("ActionDay").str.to_date("%Y%m%d").dt.combine(
        pl.col("UpdateTime").str.to_time("%H:%M:%S"))).filter(pl.col("when") <= stamp)["LastPrice"][-1]
    assert closing["Balance"] == pytest.approx(100_000.0 - closing["Commission"] + (at_stamp - fill) * 10)
