"""The front answers the login chain's order or trade query with an error, as a real front may early in
a day, at a re-login and at a fresh session's first login while an earlier session left an order resting:
the answer decides nothing, so the books keep what they held, the query is asked again and the books end
as the front's; a front that keeps failing leaves the books as they were and the owner told, on
ans_queue ahead of LoginReady and on VTexception_queue, and the next login's whole answer mends them.
A push that a return worker loses at a first login (the day's returns sent again to a full rtn_queue)
is told there the same way."""
import queue
import sys
import threading

import pytest

from tarvesk.libs import thosttraderapi as tdapi
from tarvesk.libs import vantrel
from tarvesk.weftchannel import ThreadChan

from fault_kit import Owner, book_mismatches, wait_until
from helpers import log_text

pytestmark = pytest.mark.skipif(not hasattr(vantrel.TraderApi, "insert_order"),
                                reason="this build has no live order entry")

BOOK = {"BidPrice1": 3309.0, "BidVolume1": 5, "AskPrice1": 3311.0, "AskVolume1": 3,
        "BidPrice2": 3308.0, "BidVolume2": 10, "AskPrice2": 3312.0, "AskVolume2": 10}
ERROR = "CTP:柜台尚未就绪"
TRIES = 5  # the session's tries of one login query before it tells the owner
QUERIES = ["ReqQryOrder", "ReqQryTrade"]
# answers that fail in a row: one (the query asked again is answered), or every try
FAILURES = {"asked again": 1, "keeps failing": TRIES}


def _ref(x):
    return int(str(x).strip() or 0)


def front_frozen(sim):
    return next(a for a in sim.book("accounts") if a["AccountID"] == sim.user_id)["FrozenMargin"]


def settled(owner, sim, timeout=10):
    wait_until(lambda: (owner.take(), book_mismatches(owner.td, sim) == [])[1], timeout)
    return book_mismatches(owner.td, sim)


def trade_and_rest(owner, sim):
    """A fill and an order resting at the front; the resting order's id."""
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
    filled = owner.insert(price=3311.0, volume=1)
    assert isinstance(filled, dict), filled
    resting = owner.insert(price=3200.0, volume=2)
    assert isinstance(resting, dict), resting
    (oid,) = resting
    assert settled(owner, sim) == []
    assert owner.td._OrderDict[oid]["OrderStatus"] == "3" and front_frozen(sim) > 0
    return oid


def front_status(sim, oid):
    for o in sim.book("orders"):
        if f"{o['FrontID']}_{o['SessionID']}_{_ref(o['OrderRef'])}" == oid:
            return o["OrderStatus"]
    return None


def told(owner, seen=0):
    """The error items on ans_queue since item `seen`, each checked to come before the LoginReady
    that follows it."""
    items = owner.ans_log[seen:]
    errors = [i for i, item in enumerate(items) if isinstance(item, dict) and "error" in item]
    for i in errors:
        assert True in items[i + 1:], items
        assert items[i]["return"] is True and list(items[i]) == ["error", "return"], items[i]
    return [items[i]["error"] for i in errors]


def exception_texts(owner):
    out = []
    while not owner.stopped.empty():
        out.append(owner.stopped.get_nowait())
    return out


def resting_is_live(owner, sim, oid):
    """The resting order is found, holds the front's frozen margin, and its cancel reaches the front."""
    td = owner.td
    record = td.get_id_order(None, oid)
    assert isinstance(record, dict) and record["OrderStatus"] == "3", record
    assert td.get_frozen_margin("rb2505") == pytest.approx(front_frozen(sim))
    answer = owner.cancel(oid)
    assert answer == {oid: "vantrel撤单已报送"}, answer
    assert wait_until(lambda: front_status(sim, oid) == "5", 10)
    assert settled(owner, sim) == []
    assert td.get_frozen_margin("rb2505") == pytest.approx(front_frozen(sim)) == 0


def relogin(owner, sim, timeout=30):
    logins = owner.logins
    sim.drop_connections(td=True, md=False)
    assert wait_until(lambda: (owner.take(), owner.logins > logins)[1], timeout), "no re-login"


@pytest.mark.parametrize("failures", FAILURES.values(), ids=FAILURES)
@pytest.mark.parametrize("query", QUERIES)
def test_a_relogin_whose_answer_fails_keeps_the_books(sim, tmp_path, query, failures):
    owner = Owner(sim, tmp_path)
    td = owner.td
    oid = trade_and_rest(owner, sim)
    orders, trades = set(td._OrderDict), set(td._TradeDict)
    sim.clear_requests()
    sim.fail_next(query, 77, ERROR, times=failures)
    seen = len(owner.ans_log)
    relogin(owner, sim)
    # the books hold what they held, which is what the front holds
    assert (set(td._OrderDict), set(td._TradeDict)) == (orders, trades)
    assert settled(owner, sim) == []
    # asked until answered, or every try
    assert len(sim.requests(query)) == min(failures + 1, TRIES)
    errors = told(owner, seen)
    if failures < TRIES:
        assert errors == [] and exception_texts(owner) == []
    else:
        assert len(errors) == 1 and ERROR in errors[0], errors
        assert exception_texts(owner) == errors
        assert errors[0] in log_text(td) and "可能不完整" in errors[0]
    resting_is_live(owner, sim, oid)
    assert owner.stop() == []


@pytest.mark.parametrize("failures", FAILURES.values(), ids=FAILURES)
@pytest.mark.parametrize("query", QUERIES)
def test_a_first_login_whose_answer_fails_says_so_before_login_ready(sim, tmp_path, query, failures):
    earlier = Owner(sim, tmp_path / "earlier")
    oid = trade_and_rest(earlier, sim)
    assert earlier.stop() == []
    sim.fail_next(query, 77, ERROR, times=failures)
    owner = Owner(sim, tmp_path / "later")
    td = owner.td
    errors = told(owner)
    if failures < TRIES:
        assert errors == [] and exception_texts(owner) == []
    else:
        # the first LoginReady comes after the word that the book may be incomplete
        assert len(errors) == 1 and ERROR in errors[0], errors
        assert owner.ans_log.index(True) > 0
        assert exception_texts(owner) == errors
        book = td._OrderDict if query == "ReqQryOrder" else td._TradeDict
        assert len(book) == 0
        # the next login's whole answer brings the book
        relogin(owner, sim)
        assert told(owner, owner.ans_log.index(True) + 1) == []
    assert settled(owner, sim) == []
    resting_is_live(owner, sim, oid)
    assert owner.stop() == []


def test_a_relogin_whose_order_answer_never_comes_is_asked_again(sim, tmp_path):
    """No answer within the session's acknowledgement wait counts as a failed one: the order book keeps
    the resting order, and the answer that comes at last (or the next try's) decides."""
    owner = Owner(sim, tmp_path)
    td = owner.td
    oid = trade_and_rest(owner, sim)
    td._ack_timeout = 0.5
    sim.clear_requests()
    sim.delay_next("ReqQryOrder", 1.2)
    seen = len(owner.ans_log)
    relogin(owner, sim)
    assert len(sim.requests("ReqQryOrder")) >= 2
    assert told(owner, seen) == []
    assert settled(owner, sim) == []
    resting_is_live(owner, sim, oid)
    assert owner.stop() == []


FILL = dict(BOOK, AskPrice1=3199.0, AskVolume1=5, LastPrice=3199.0, Volume=200)


def fill_while_away(owner, sim, oid, failing, seen, ticks=(("rb2505", FILL),)):
    """The resting order fills at the front while the session is away (the market moves by `ticks`,
    (instrument, fields) each); at its return each query of `failing` keeps failing, and the owner is
    told so ahead of LoginReady."""
    logins = owner.logins
    sim.refuse_connections(True)
    sim.drop_connections(td=True, md=False)
    for iid, tick in ticks:
        sim.push_tick(InstrumentID=iid, **tick)
    assert wait_until(lambda: front_status(sim, oid) == "0", 10)
    for query in failing:
        sim.fail_next(query, 77, ERROR, times=TRIES)
    sim.refuse_connections(False)
    assert wait_until(lambda: (owner.take(), owner.logins > logins)[1], 60), "no re-login"
    errors = told(owner, seen)
    assert len(errors) == len(failing) and all(ERROR in e for e in errors), errors


def whole_again(owner, seen):
    return [i["info"] for i in owner.ans_log[seen:] if isinstance(i, dict) and "info" in i]


def test_a_kept_order_the_trade_book_shows_filled_reads_filled_and_the_book_heals(sim, tmp_path):
    owner = Owner(sim, tmp_path)
    td = owner.td
    oid = trade_and_rest(owner, sim)
    td._login_query_retry = 2.0
    seen = len(owner.ans_log)
    fill_while_away(owner, sim, oid, ["ReqQryOrder"], seen)
    # the trade answer holds the fill: the kept order reads filled and holds nothing frozen
    record = td.get_id_order(None, oid)
    assert (record["OrderStatus"], record["VolumeTraded"], record["VolumeTotal"]) == ("0", 2, 0), record
    assert td.get_frozen_margin("rb2505") == pytest.approx(front_frozen(sim)) == 0
    assert wait_until(lambda: (owner.take(), owner.pushed_orders[oid][-1] == ("0", 2))[1], 10)
    # asked again, slowly, until the answer comes whole: the owner is told and the books are the front's
    assert wait_until(lambda: (owner.take(), whole_again(owner, seen) != [])[1], 60)
    assert len(whole_again(owner, seen)) == 1 and "委托簿已完整" in whole_again(owner, seen)[0]
    assert len(sim.requests("ReqQryOrder")) > TRIES
    assert settled(owner, sim) == []
    assert whole_again(owner, seen)[0] in log_text(td)
    assert owner.stop() == []


def test_a_kept_order_whose_cancel_the_front_refuses_as_finished_no_longer_rests(sim, tmp_path):
    owner = Owner(sim, tmp_path)
    td = owner.td
    oid = trade_and_rest(owner, sim)
    td._login_query_retry = 60.0  # the books are asked for again only after what is checked here
    seen = len(owner.ans_log)
    fill_while_away(owner, sim, oid, QUERIES, seen)
    # neither answer came: the order reads as it was before the drop, until the front refuses its cancel
    assert td.get_id_order(None, oid)["OrderStatus"] == "3"
    owner.cancel(oid)
    assert wait_until(lambda: td.get_id_order(None, oid)["OrderStatus"] == "5", 10)
    assert "撤单被拒" in td.get_id_order(None, oid)["StatusMsg"]
    assert td.get_frozen_margin("rb2505") == pytest.approx(front_frozen(sim)) == 0
    assert wait_until(lambda: (owner.take(), owner.pushed_orders[oid][-1] == ("5", 0))[1], 10)
    assert whole_again(owner, seen) == []
    assert owner.stop() == []


@pytest.mark.parametrize("query", QUERIES)
def test_a_login_query_the_front_never_answers_is_told_within_the_retry_bound(sim, tmp_path, query):
    """No answer counts against the same bound as an error: the owner hears within a few
    _login_query_retry, not after _ack_timeout for each try."""
    owner = Owner(sim, tmp_path)
    td = owner.td
    td._ack_timeout = 120.0
    td._login_query_retry = 1.0
    sim.delay_next(query, 600.0)  # every later answer on that connection waits behind it
    seen = len(owner.ans_log)
    sim.drop_connections(td=True, md=False)
    word = "委托" if query == "ReqQryOrder" else "成交"
    gave_up = lambda: [e for e in (owner.take(), owner.ans_log[seen:])[1]
                       if isinstance(e, dict) and f"初始化查询{word}失败" in e.get("error", "")]
    assert wait_until(lambda: gave_up() != [], 30), owner.ans_log[seen:]
    (text,) = [e["error"] for e in gave_up()]
    assert "未收到应答" in text and "可能不完整" in text
    assert text in exception_texts(owner)
    assert owner.stop() == []


class SenderEndsBeforeRelease(vantrel.TraderApi):
    """Notes, as the stop releases the API, whether the query sender had ended by then: its wait
    for an answer must end on the stop itself, not on the release."""

    sender_alive_at_release = None

    def Release(self):
        if self.sender_alive_at_release is None:
            self.sendreqqry.join(10)
            self.sender_alive_at_release = self.sendreqqry.is_alive()
        super().Release()


@pytest.mark.parametrize("query", QUERIES)
def test_a_stop_ends_the_query_senders_wait_for_a_login_query_at_once(sim, tmp_path, query):
    """The stop comes while the query sender waits for the answer of a login query the front never
    answers (its retry bound far away): the sender ends before the API is released, and every
    thread of the session ends."""
    owner = Owner(sim, tmp_path, session_class=SenderEndsBeforeRelease)
    td = owner.td
    td._login_query_retry = 600.0
    sim.delay_next(query, 600.0)
    asked = len(sim.requests(query))
    sim.drop_connections(td=True, md=False)
    assert wait_until(lambda: len(sim.requests(query)) > asked, 30)
    assert wait_until(lambda: any(isinstance(r, dict) and r.get("reqfuncname") == query and r.get("on_road")
                                  for r in list(td._ReqID.values())), 30)
    assert owner.stop() == []
    assert td.sender_alive_at_release is False


def full(chan):
    chan.put("the owner's unread push")
    return chan


# bounded channels the owner filled and does not read
FULL = {"queue.Queue": lambda: full(queue.Queue(maxsize=1)), "ThreadChan": lambda: full(ThreadChan(maxsize=1))}


class OnlyWorkerGivesUp(vantrel.TraderApi):
    """A push on its way to a full channel is given up only by the worker named in `giver` until
    that loss has been told on stderr (then by any thread): the loss is the return worker's, and the
    LoginReady behind the pushes of the login chain cannot go out before it."""

    giver = None  # the attribute naming the worker
    released = False
    telling_thread = None

    @property
    def _owner_put_timeout(self):
        worker = getattr(self, self.giver, None) if self.giver else None
        mine = worker is not None and threading.current_thread().name == worker.name
        return 0.2 if mine or self.released else 60.0


class ToldOnStderr:
    """sys.stderr: the first telling of a loss on rtn_queue notes its thread on the session class and
    lets every thread give up pushes from then on."""

    def __init__(self, real, session_class):
        self.real, self.session = real, session_class

    def write(self, text):
        if "推送通道Notify['rtn_queue']" in text and not self.session.released:
            self.session.telling_thread = threading.current_thread().name
            self.session.released = True
        return self.real.write(text)

    def flush(self):
        self.real.flush()


@pytest.mark.parametrize("giver", ["sendOnRtnOrder", "sendOnRtnTrade"])
@pytest.mark.parametrize("make_rtn", FULL.values(), ids=FULL)
def test_a_return_worker_s_loss_at_the_first_login_is_told_ahead_of_login_ready(
        sim, tmp_path, monkeypatch, make_rtn, giver):
    """An earlier session's fill is sent again at the first login of a session whose rtn_queue is full
    and unread: the return worker that gives up a push tells the owner on ans_queue before the
    LoginReady, which waits behind the pushes of the login chain. The order-return worker books the
    returns that came before the login (and pushes the order) before it first puts a line, so its
    push is made before LoginReady can go out; the fill's trade return repeats what the trade query
    booked and pushes nothing, so the trade-return worker gives up the login chain's pushes."""
    earlier = Owner(sim, tmp_path / "earlier")
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
    (oid,) = earlier.insert(price=3311.0, volume=1)
    assert earlier.stop() == []
    ans, stopped, rtn = ThreadChan(), ThreadChan(), make_rtn()
    cls = type("Session", (OnlyWorkerGivesUp,), {"giver": giver})
    monkeypatch.setattr(sys, "stderr", ToldOnStderr(sys.stderr, cls))
    td = cls(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id, AuthCode=sim.auth_code,
             TradeFrontAddr=sim.td_front, Notify={"ans_queue": ans, "rtn_queue": rtn},
             VTexception_queue=stopped, flowfile=str(tmp_path / "later"),
             PrivateTopic=tdapi.THOST_TERT_RESTART)  # the front sends the day's returns again
    try:
        before = []
        while (got := ans.get(timeout=50)) is not True:
            before.append(got)
        assert cls.telling_thread == getattr(td, giver).name
        assert len(before) == 1 and list(before[0]) == ["error", "return"], before
        said = before[0]["error"]
        assert "推送通道Notify['rtn_queue']已满" in said and "推送已丢弃" in said
        assert wait_until(lambda: not stopped.empty(), 10)
        assert stopped.get_nowait() == said
        # the fill sent again was booked
        assert wait_until(lambda: td._OrderDict.get(oid, {}).get("OrderStatus") == "0", 10)
        assert len(td._TradeDict) == 1
    finally:
        td._exception_queue.put("owner done")
        td.exception.join(20)
        for t in list(td.threads):
            t.join(5)


# The owner's own queries with a filter, after a give-up: what each names, from the front's books
# (the session's ReqQryOrder carries no instrument, so that one goes through the binding itself).
FILTERED = {
    "orders-of-one-order": ("ReqQryOrder", lambda sim, oids: {"OrderSysID": front_order(sim, oids[0])["OrderSysID"]}),
    "orders-of-an-instrument-without-any": ("ReqQryOrder", lambda sim, oids: {"InstrumentID": "sc2503"}),
    "orders-of-an-instrument-with-some": ("ReqQryOrder", lambda sim, oids: {"InstrumentID": "cu2503"}),
    "trades-of-one-order": ("ReqQryTrade", lambda sim, oids: {"TradeID": front_trade_ids(sim, oids[0])[0]}),
    "trades-of-an-instrument-without-any": ("ReqQryTrade", lambda sim, oids: {"InstrumentID": "sc2503"}),
    "trades-of-an-instrument-with-some": ("ReqQryTrade", lambda sim, oids: {"InstrumentID": "rb2505"}),
}
# the request fields the session's own ReqQryOrder and ReqQryTrade carry from the owner's record
CARRIED = {"ReqQryOrder": {"ExchangeID", "OrderSysID"}, "ReqQryTrade": {"InstrumentID", "ExchangeID", "TradeID"}}
QUERY_FIELD = {"ReqQryOrder": tdapi.CThostFtdcQryOrderField, "ReqQryTrade": tdapi.CThostFtdcQryTradeField}
WORD = {"ReqQryOrder": "委托", "ReqQryTrade": "成交"}


def front_order(sim, oid):
    return next(o for o in sim.book("orders")
                if f"{o['FrontID']}_{o['SessionID']}_{_ref(o['OrderRef'])}" == oid)


def front_trade_ids(sim, oid):
    sys_id = front_order(sim, oid)["OrderSysID"]
    return [t["TradeID"] for t in sim.book("trades") if t["OrderSysID"] == sys_id]


def rest_another(owner, sim):
    """A second order resting, on another instrument."""
    sim.push_tick(InstrumentID="cu2503", LastPrice=74000.0, Volume=100, BidPrice1=73990.0, BidVolume1=5,
                  AskPrice1=74010.0, AskVolume1=5)
    (oid,) = owner.insert(instrument="cu2503", price=70000.0, volume=1)
    assert wait_until(lambda: front_status(sim, oid) == "3", 10)
    assert settled(owner, sim) == []
    return oid


def answers_done(td, query):
    return log_text(td).count("查询委托单成功" if query == "ReqQryOrder" else "查询成交单成功")


def ask_filtered(owner, query, fields):
    """The owner's own query with a filter, answered and booked."""
    td = owner.td
    done = answers_done(td, query)
    if set(fields) <= CARRIED[query]:
        td.sendreq(query, dict(fields))
    else:
        field = QUERY_FIELD[query]()
        field.BrokerID, field.InvestorID = td._BrokerID, td._UserID
        for k, v in fields.items():
            setattr(field, k, v)
        assert getattr(td.CTradeApi, query)(field, td._nRequestID + 100000) == 0
    assert wait_until(lambda: answers_done(td, query) > done, 30), "no answer"


def heal_failures(td, query):
    return log_text(td).count(f"重新查询{WORD[query]}失败")


@pytest.mark.parametrize("query,fields", FILTERED.values(), ids=FILTERED)
def test_a_filtered_answer_after_a_give_up_is_an_update_and_the_heal_goes_on(sim, tmp_path, query, fields):
    owner = Owner(sim, tmp_path)
    td = owner.td
    oids = [trade_and_rest(owner, sim)]
    oids.append(rest_another(owner, sim))
    td._login_query_retry = 1.0
    seen = len(owner.ans_log)
    # the rb2505 order fills while the session is away; at its return every unfiltered ask of the book
    # fails (the login's tries and the heal's), filtered ones are answered
    logins = owner.logins
    sim.refuse_connections(True)
    sim.drop_connections(td=True, md=False)
    sim.push_tick(InstrumentID="rb2505", **FILL)
    assert wait_until(lambda: front_status(sim, oids[0]) == "0", 10)
    sim.fail_next(query, 77, ERROR, times=1000, unfiltered=True)
    sim.refuse_connections(False)
    assert wait_until(lambda: (owner.take(), owner.logins > logins)[1], 60), "no re-login"
    assert len(told(owner, seen)) == 1
    orders = set(td._OrderDict)
    assert {f"{o['FrontID']}_{o['SessionID']}_{_ref(o['OrderRef'])}" for o in sim.book("orders")} <= orders
    ask_filtered(owner, query, fields(sim, oids))
    failed = heal_failures(td, query)

    def kept_and_not_whole():
        owner.take()
        assert set(td._OrderDict) == orders
        # the resting order is still found, and holds what it held frozen
        assert td.get_id_order(None, oids[1])["OrderStatus"] == "3"
        assert front_frozen(sim) > 0 and td.get_frozen_margin("cu2503") == pytest.approx(front_frozen(sim))
        assert whole_again(owner, seen) == []

    kept_and_not_whole()
    # the heal goes on: its next try fails, and the book is still kept
    assert wait_until(lambda: heal_failures(td, query) > failed, 30), "the heal asks no more"
    kept_and_not_whole()
    # a whole answer comes: told once, and the books are the front's
    sim.clear_faults(query)
    assert wait_until(lambda: (owner.take(), whole_again(owner, seen) != [])[1], 30)
    assert settled(owner, sim) == []
    td.sendreq(query, {"wait_return": True})
    assert td._BackSuccFail.get(timeout=30) is True
    owner.take()
    (text,) = whole_again(owner, seen)
    assert text == f"重新查询{WORD[query]}成功,{WORD[query]}簿已完整,与柜台一致"
    assert owner.stop() == []


def whole_query(owner, query):
    owner.td.sendreq(query, {"wait_return": True})
    assert owner.td._BackSuccFail.get(timeout=30) is True


# how a heal ends: the pause between its asks, and what brings the whole answer
ENDS = {
    "its-own-try": (1.0, lambda owner, sim, query: None),
    "the-next-login-s-whole-answer": (60.0, lambda owner, sim, query: relogin(owner, sim)),
    "the-owner-s-whole-query": (60.0, lambda owner, sim, query: whole_query(owner, query)),
}


@pytest.mark.parametrize("give_ups", [1, 2])
@pytest.mark.parametrize("pause,end", ENDS.values(), ids=ENDS)
@pytest.mark.parametrize("query", QUERIES)
def test_every_end_of_a_heal_is_told_once_per_give_up(sim, tmp_path, query, pause, end, give_ups):
    """One re-login gives up on the book, or two in a row (each promised word of the book's end)."""
    owner = Owner(sim, tmp_path)
    td = owner.td
    trade_and_rest(owner, sim)
    td._login_query_retry = 60.0
    seen = len(owner.ans_log)
    for n in range(give_ups):
        if n == give_ups - 1:
            td._login_query_retry = pause
        sim.fail_next(query, 77, ERROR, times=TRIES)
        relogin(owner, sim)
        assert len(told(owner, seen)) == n + 1 and whole_again(owner, seen) == []
    end(owner, sim, query)
    assert wait_until(lambda: (owner.take(), len(whole_again(owner, seen)) >= give_ups)[1], 30), \
        "the end is not told"
    assert settled(owner, sim) == []
    # a whole answer after the end tells nothing more
    whole_query(owner, query)
    owner.take()
    assert whole_again(owner, seen) == [f"重新查询{WORD[query]}成功,{WORD[query]}簿已完整,与柜台一致"] * give_ups
    assert owner.stop() == []
