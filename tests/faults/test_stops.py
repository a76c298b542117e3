"""A stop with callers waiting on the session: every waiting caller is answered by the stop itself
with the stopped text (never a time-out or "check the network"), a caller coming after the stop is
answered at once, no session thread is left, and no "data lost" line is written for a query only
the session itself asked."""
import glob
import os
import queue
import threading

import pytest

from tarvesk.libs import vantrel
from tarvesk.weftchannel import ThreadChan

from fault_kit import Owner, wait_until

STOPPED = "交易会话已停止"
ORDER = {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": 3036.0, "Volume": 1,
         "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False, "HedgeFlag": "1",
         "advanced": None, "OrderMemo": "stop"}


class Callers:
    """Direct calls of the session from threads of their own; each answer is kept."""

    def __init__(self):
        self.threads, self.answers = [], {}

    def start(self, name, call, *args):
        def run():
            try:
                self.answers[name] = call(*args)
            except Exception as e:  # kept so the test shows it
                self.answers[name] = e
        t = threading.Thread(target=run, name=f"caller-{name}", daemon=True)
        t.start()
        self.threads.append(t)

    def ended(self):
        return all(not t.is_alive() for t in self.threads)


def quote_in_book(td):
    # The order checks read the quote from the book, so no snapshot query stands in their way.
    td._Quote["rb2505"] = td.get_quote({"InstrumentID": "rb2505"})


def orders_in_flight(owner, sim, callers):
    quote_in_book(owner.td)
    # Held at the sender: the session looks logged out, so nothing goes out and every caller waits.
    owner.td._is_login = False
    for n in range(20):
        callers.start(f"o{n}", owner.td.insert_order, dict(ORDER))
    return lambda: True


def queued_commands(owner, sim, callers):
    quote_in_book(owner.td)
    owner.td._is_login = False
    for n in range(10):
        owner.orders.put(dict(ORDER, reqfuncname="insert_order", ReqID=f"c{n}"))
    return lambda: True


def query_in_flight(owner, sim, callers):
    # The session's own account refresh is in flight (its answer held back by the front), and
    # callers of snapshot queries wait behind it, one after another.
    sim.delay_next("ReqQryTradingAccount", 120)
    owner.td._Quote.pop("rb2505", None)
    owner.td.sendreq("ReqQryTradingAccount", {"no_back": True, "no_log": True})
    for n in range(15):
        callers.start(f"q{n}", owner.td.get_quote, {"InstrumentID": "rb2505"})
    return lambda: len(sim.requests("ReqQryTradingAccount")) >= 1


def orders_waiting_on_snapshots(owner, sim, callers):
    # No quote in the book: each order's price check asks the front for a snapshot, and those
    # queries wait behind the session's own account refresh, held back by the front.
    sim.delay_next("ReqQryTradingAccount", 120)
    owner.td._Quote.pop("rb2505", None)
    owner.td.sendreq("ReqQryTradingAccount", {"no_back": True, "no_log": True})
    for n in range(40):
        callers.start(f"o{n}", owner.td.insert_order, dict(ORDER))
    return lambda: len(sim.requests("ReqQryTradingAccount")) >= 1


def relogin_under_way(owner, sim, callers):
    quote_in_book(owner.td)
    sim.refuse_connections(True)
    sim.drop_connections(td=True, md=False)
    wait_until(lambda: not owner.td._is_login, 10)
    for n in range(10):
        callers.start(f"o{n}", owner.td.insert_order, dict(ORDER))
    return lambda: True


@pytest.mark.parametrize("setup", [orders_in_flight, queued_commands, query_in_flight,
                                   orders_waiting_on_snapshots, relogin_under_way])
def test_a_stop_answers_every_waiting_caller_and_leaves_no_thread(sim, tmp_path, setup):
    owner = Owner(sim, tmp_path)
    td = owner.td
    # Long waits: an answer that came by waiting them out could not come within this test.
    td._order_timeout = 600.0
    td._snapshot_answer_timeout = 600.0
    # The order sender's fallback look at the login flag cannot end its wait within this test: the
    # stop itself wakes it.
    td._login_poll = 600.0
    callers = Callers()
    sim.clear_requests()
    ready = setup(owner, sim, callers)
    assert wait_until(ready, 10)
    sim.clear_requests()
    alive = owner.stop()
    assert alive == []
    assert wait_until(lambda: not td.sendreqqry_order.is_alive(), 10), "the order sender is still waiting"
    assert wait_until(callers.ended, 10), [t.name for t in callers.threads if t.is_alive()]
    for name, answer in callers.answers.items():
        if name.startswith("o"):
            assert isinstance(answer, str) and STOPPED in answer and "请检查网络" not in answer, answer
        else:
            assert answer is None, answer  # a snapshot the stop cut short
    wanted = {f"c{n}" for n in range(10)} if setup is queued_commands else set()
    assert wait_until(lambda: (owner.take(), wanted <= set(owner.answers))[1], 10)
    assert all(STOPPED in owner.answers[k] for k in wanted)
    # A caller coming after the stop is answered at once, and nothing goes out.
    for call, arg in ((td.insert_order, dict(ORDER)), (td.cancel_order, {"order_id": "1_1_1"})):
        answer = call(arg)
        assert isinstance(answer, str) and STOPPED in answer
    assert sim.requests("ReqOrderInsert") == sim.requests("ReqOrderAction") == []
    assert sim.requests("ReqQryDepthMarketData") == []
    log = "".join(open(p, encoding="utf-8").read() for p in glob.glob(os.path.join(td._logfile, "*.txt")))
    assert "数据丢失" not in log
    assert "获取回报超时" not in log
    sim.refuse_connections(False)


class DictsOnlyChan(ThreadChan):
    """An owner's channel that takes dicts only and refuses anything else."""

    def put(self, item, *args, **kw):
        if not isinstance(item, dict):
            raise TypeError("this channel takes dicts only")
        return super().put(item, *args, **kw)


class DictsOnlyQueue(queue.Queue):
    def put(self, item, *args, **kw):
        if not isinstance(item, dict):
            raise TypeError("this channel takes dicts only")
        return super().put(item, *args, **kw)


DICTS_ONLY = {"ThreadChan": DictsOnlyChan, "queue.Queue": DictsOnlyQueue}


@pytest.mark.parametrize("kind", DICTS_ONLY.values(), ids=DICTS_ONLY)
@pytest.mark.parametrize("place", ["quote_queue", "Reqqueue", "Orderqueue"])
def test_a_stop_ends_every_worker_whose_channel_refuses_its_word(sim, tmp_path, place, kind):
    """The stop's word to a worker goes past the owner's put: every thread ends, the owner is told
    "exception", and the session is released."""
    ans, stopped = ThreadChan(), ThreadChan()
    chans = {"Reqqueue": ThreadChan(), "Orderqueue": ThreadChan(), "quote_queue": ThreadChan()}
    chans[place] = kind()
    td = vantrel.TraderApi(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                           AuthCode=sim.auth_code, TradeFrontAddr=sim.td_front,
                           Notify={"ans_queue": ans, "rtn_queue": ThreadChan()}, VTexception_queue=stopped,
                           flowfile=str(tmp_path), **chans)
    try:
        assert ans.get(timeout=30) is True
        assert sim.connections("td") == 1
    finally:
        td._exception_queue.put("owner done")
        td.exception.join(20)
        for t in list(td.threads):
            t.join(5)
    assert [t.name for t in list(td.threads) + [td.exception] if t.is_alive()] == []
    said = []
    while not stopped.empty():
        said.append(stopped.get_nowait())
    assert said == ["exception"], said
    assert wait_until(lambda: sim.connections("td") == 0, 10), "the session was not released"
