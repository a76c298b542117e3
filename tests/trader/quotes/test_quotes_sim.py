"""The tick worker end to end: a TraderApi and an MdApi against the simulated fronts, sharing the
quote and subscription channels as an owner wires them."""
import math
import os
import time

import pytest

from tarvesk import weftchannel as wc
from tarvesk.libs import vantrel
from tarvesk.simfront import SimFront

from session_kit import stop_session, wait_until

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "..", "data", "sim", "demo.json")
COMB = "SP m2505&m2509"
FAST_RATES = {"Session": 6, "ReqQry": 100, "OrderInsert": 6, "OrderAction": 6}


class Live:
    def __init__(self, folder, cls=vantrel.TraderApi):
        self.sim = SimFront(DEMO).start()
        sim = self.sim
        self.quotes, self.subs, self.reqs = wc.ThreadChan(), wc.ThreadChan(), wc.ThreadChan()
        self.market = wc.ThreadChan()
        self.notify = {"ans_queue": wc.ThreadChan(), "rtn_queue": wc.ThreadChan(),
                       "quote_queue": wc.ThreadChan(), "ans_order_queue": wc.ThreadChan()}
        self.td = cls(
            sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id, AuthCode=sim.auth_code,
            TradeFrontAddr=sim.td_front, flowfile=str(folder), Notify=self.notify,
            Reqqueue=self.reqs, Subscribequeue=self.subs, quote_queue=self.quotes,
            MarketDataqueue=[self.market], VTexception_queue=wc.ThreadChan())
        assert self.notify["ans_queue"].get(timeout=30) is True
        self.logged_in = time.monotonic()
        self.md_notify = {"ans_queue": wc.ThreadChan(), "rtn_queue": wc.ThreadChan()}
        self.md = vantrel.MdApi(
            sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id, AuthCode=sim.auth_code,
            MdFrontAddr=sim.md_front, Subscribequeue=self.subs, quote_queue=self.quotes,
            Notify=self.md_notify, _FTDmaxsize=dict(FAST_RATES), flowfile=str(folder))
        assert self.md_notify["ans_queue"].get(timeout=30) is True
        ids = ["rb2505", "m2505", "m2509", COMB]
        self.subs.put({"Subscribe": ids})
        assert wait_until(lambda: all(sim.subscribers(i) for i in ids), 10)

    def close(self):
        stop_session(self.td)
        stop_session(self.md)
        self.md = None
        self.sim.stop()

    def next_push(self, chan, pred, timeout=10):
        end = time.monotonic() + timeout
        while True:
            p = chan.get(timeout=max(0.01, end - time.monotonic()))
            if pred(p):
                return p

    def quote_of(self, iid, pred=lambda q: True):
        return self.next_push(self.notify["quote_queue"],
                              lambda p: p["quote"]["InstrumentID"] == iid and pred(p["quote"]))


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    lv = Live(tmp_path_factory.mktemp("live"))
    yield lv
    lv.close()


def test_quote_book_after_a_few_ticks(live):
    for i, price in enumerate((3305.0, 3306.0, 3307.0)):
        live.sim.control.push_tick(InstrumentID="rb2505", LastPrice=price, Volume=1000 + i,
                                   Turnover=(1000 + i) * price * 10)
    push = live.quote_of("rb2505", lambda q: q["LastPrice"] == 3307.0)
    assert set(push) == {"quote", "return"} and push["return"] is True
    q = push["quote"]
    entry = live.td._Quote["rb2505"]
    assert entry["LastPrice"] == 3307.0 and entry["Volume"] == 1002
    assert (q["ExchangeID"], q["ins_class"], q["price_decs"], q["TradingDay"]) == (
        "SHFE", "FUTURE", 1, "20250107")
    assert q["AveragePrice"] == pytest.approx(3307.0)
    assert list(q)[-2:] == ["price_decs", "ins_class"]
    forwarded = live.next_push(live.market, lambda f: f["InstrumentID"] == "rb2505"
                               and f["LastPrice"] == 3307.0)
    assert forwarded == q


def test_spread_quote_of_the_combination(live):
    live.sim.control.push_tick(InstrumentID="m2505", LastPrice=2950.0, Volume=500,
                               BidPrice1=2949.0, BidVolume1=4, AskPrice1=2951.0, AskVolume1=6)
    live.sim.control.push_tick(InstrumentID="m2509", LastPrice=2980.0, Volume=600,
                               BidPrice1=2979.0, BidVolume1=9, AskPrice1=2981.0, AskVolume1=2)
    live.quote_of("m2505", lambda q: q["Volume"] == 500)
    live.quote_of("m2509", lambda q: q["Volume"] == 600)
    live.sim.control.push_tick(InstrumentID=COMB, LastPrice=-1.0, Volume=7)
    assert live.quote_of(COMB, lambda q: q["Volume"] == 7)["quote"]["LastPrice"] == -30.0
    legs = live.td._Quote["m2505"], live.td._Quote["m2509"]

    live.reqs.put({"reqfuncname": "spread_price", "leg1": "m2505", "leg2": "m2509", "ReqID": 71})
    ans = live.notify["ans_queue"].get(timeout=10)
    sp = ans[71]
    assert sp["LowerLimitPrice"] == legs[0]["LowerLimitPrice"] - legs[1]["UpperLimitPrice"]
    assert sp["UpperLimitPrice"] == legs[0]["UpperLimitPrice"] - legs[1]["LowerLimitPrice"]
    assert (sp["AskPrice1"], sp["BidPrice1"], sp["LastPrice"]) == (2951.0 - 2979.0,
                                                                   2949.0 - 2981.0, -30.0)
    assert (sp["AskVolume1"], sp["BidVolume1"]) == (6, 2)

    # A leg without a quote is refused with its reason; the session goes on.
    live.reqs.put({"reqfuncname": "spread_price", "leg1": "m2505", "leg2": "zz9999", "ReqID": 72})
    ans = live.notify["ans_queue"].get(timeout=10)
    assert "zz9999" in ans[72] and ans["return"] is True
    live.reqs.put({"reqfuncname": "spread_price", "leg1": "m2505", "leg2": "m2509", "ReqID": 73})
    assert live.notify["ans_queue"].get(timeout=10)[73]["AskVolume1"] == 6
    assert live.td.reqoperation.is_alive() and live.td.newquote.is_alive()


def test_held_position_and_account_marked_to_market(live):
    td = live.td
    (d,) = [v for v in td._PositionDetailDict.values()
            if v["InstrumentID"] == "rb2505" and v["Volume"] > 0]
    assert (d["Direction"], d["Volume"], d["OpenPrice"], d["OpenDate"]) == ("0", 3, 3290.0,
                                                                          "20250106")
    settle = d["LastSettlementPrice"]
    # The session's own record of the position, cached at login.
    p = td._Position["rb2505"]
    assert (p["pos_long"], p["open_price_long"], p["position_price_long"]) == (3, 3290.0, settle)

    def marked(price, volume):
        live.sim.control.push_tick(InstrumentID="rb2505", LastPrice=price, Volume=volume)
        pos = live.next_push(live.notify["rtn_queue"],
                             lambda p: "pos" in p and "rb2505" in p["pos"]
                             and p["pos"]["rb2505"]["float_profit_long"]
                             == (price - 3290.0) * 3 * 10)
        acc = live.next_push(live.notify["rtn_queue"], lambda p: "account" in p)
        assert set(pos) == {"pos", "return"} and list(pos["pos"]) == ["rb2505"]
        assert set(acc) == {"account", "return"} and pos["return"] is acc["return"] is True
        return pos["pos"]["rb2505"], acc["account"]

    p1, a1 = marked(3310.0, 2000)
    assert p1["float_profit_long"] == 600.0
    assert p1["position_profit_long"] == (3310.0 - settle) * 3 * 10
    assert math.isnan(p1["float_profit_short"]) and math.isnan(p1["position_profit_short"])
    assert d["PositionProfitByTrade"] == 600.0
    assert d["PositionProfitByDate"] == (3310.0 - settle) * 3 * 10
    assert a1["Balance"] == (a1["static_balance"] + a1["PositionProfit"] + a1["CloseProfit"]
                             + a1["CashIn"] - a1["Commission"])
    assert a1["market_balance"] == a1["Balance"] + a1["option_value"]

    p2, a2 = marked(3320.0, 2001)
    assert p2["float_profit_long"] == 900.0
    assert a2["PositionProfit"] - a1["PositionProfit"] == pytest.approx(300.0)
    assert a2["float_profit"] - a1["float_profit"] == pytest.approx(300.0)
    assert a2["Balance"] - a1["Balance"] == pytest.approx(300.0)


class FastRequery(vantrel.TraderApi):
    _account_requery = 3.0   # instead of ten seconds
    _login_poll = 0.05       # the requery timer starts as soon as the login is seen


def test_account_requeried_after_the_requery_period(tmp_path):
    live = Live(tmp_path, cls=FastRequery)
    try:
        before = len(live.sim.requests("ReqQryTradingAccount"))
        # Ticks until the period has passed for the tick worker (its timer starts when it sees the
        # login, which a busy machine may make late): one of them asks for the account.
        volumes = iter(range(10000, 100000))

        def tick_and_count():
            v = next(volumes)
            live.sim.control.push_tick(InstrumentID="m2505", LastPrice=2955.0, Volume=v)
            live.quote_of("m2505", lambda q: q["Volume"] == v)
            return len(live.sim.requests("ReqQryTradingAccount")) > before

        assert wait_until(tick_and_count, 30)
        assert wait_until(lambda: len(live.sim.requests("ReqQryTradingAccount")) == before + 1, 10)
        acc = live.next_push(live.notify["rtn_queue"], lambda p: "account" in p)
        assert acc["return"] is True and "Balance" in acc["account"]
        live.sim.control.push_tick(InstrumentID="m2505", LastPrice=2956.0, Volume=778)
        live.quote_of("m2505", lambda q: q["Volume"] == 778)
        time.sleep(0.3)
        assert len(live.sim.requests("ReqQryTradingAccount")) == before + 1
    finally:
        live.close()