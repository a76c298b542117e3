"""Rate look-ups, snapshot queries and the fee commands of a session logged in to the simulated
fronts: the cache in the instrument records, failures that cache nothing, empty answers, product
answers, concurrent getters and the command channel."""
import glob
import math
import pathlib
import threading

import pytest

from tarvesk import weftchannel as wc
from tarvesk.libs import vantrel
from tarvesk.simfront import SimFront

from session_kit import drain, stop_session

DEMO = pathlib.Path(__file__).resolve().parents[3] / "data" / "sim" / "demo.json"
MARGIN = ["LongMarginRatioByMoney", "ShortMarginRatioByMoney", "LongMarginRatioByVolume",
          "ShortMarginRatioByVolume"]
COMMISSION = ["OpenRatioByMoney", "OpenRatioByVolume", "CloseRatioByMoney", "CloseRatioByVolume",
              "CloseTodayRatioByMoney", "CloseTodayRatioByVolume"]
TRADE_COST = ["FixedMargin", "MiniMargin", "Royalty", "ExchFixedMargin", "ExchMiniMargin"]


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    sim = SimFront(DEMO).start()
    reqs = wc.ThreadChan()
    notify = {k: wc.ThreadChan() for k in ("ans_queue", "rtn_queue", "quote_queue", "ans_order_queue")}
    s = vantrel.TraderApi(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                          AuthCode=sim.auth_code, TradeFrontAddr=sim.td_front,
                          flowfile=str(tmp_path_factory.mktemp("fees")), Notify=notify,
                          Reqqueue=reqs, Subscribequeue=wc.ThreadChan(), quote_queue=wc.ThreadChan(),
                          VTexception_queue=wc.ThreadChan())
    assert notify["ans_queue"].get(timeout=30) is True
    yield sim, s, notify, reqs
    stop_session(s)
    sim.stop()


def forget(s, iid, keys):
    """Takes a kind of rates out of an instrument record, as if it had never been asked."""
    for k in keys:
        s._ProductPropertyDict[iid].pop(k, None)


def sent(sim, name):
    return len(sim.requests(name, front="td"))


def log_of(s):
    return "".join(open(p, encoding="utf-8").read() for p in glob.glob(s._logfile + "/*.txt"))


def test_rate_is_asked_once_then_answered_from_the_record(live):
    sim, s, *_ = live
    forget(s, "IF2503", MARGIN)
    before = sent(sim, "ReqQryInstrumentMarginRate")
    got = s.get_symbol_marginrate("IF2503")
    rec = s._ProductPropertyDict["IF2503"]
    assert list(got) == MARGIN + ["LongMarginRatio", "ShortMarginRatio"]
    assert got["LongMarginRatioByMoney"] == 0.12 and got["ShortMarginRatioByMoney"] == 0.12
    assert (got["LongMarginRatio"], got["ShortMarginRatio"]) == (rec["LongMarginRatio"], rec["ShortMarginRatio"])
    assert sent(sim, "ReqQryInstrumentMarginRate") == before + 1
    again = s.get_symbol_marginrate("IF2503")
    assert again == got and again is not got
    again["LongMarginRatioByMoney"] = 5.0
    assert rec["LongMarginRatioByMoney"] == 0.12  # the caller's dict is its own
    assert sent(sim, "ReqQryInstrumentMarginRate") == before + 1


def test_block_false_is_not_cached(live):
    sim, s, *_ = live
    forget(s, "si2505", COMMISSION)
    before = sent(sim, "ReqQryInstrumentCommissionRate")
    got = s.get_symbol_commission("si2505", block=False)
    assert got == dict.fromkeys(COMMISSION, 0) and all(type(v) is int for v in got.values())
    assert "OpenRatioByMoney" not in s._ProductPropertyDict["si2505"]
    assert sent(sim, "ReqQryInstrumentCommissionRate") == before
    assert s.get_symbol_commission("si2505")["OpenRatioByVolume"] == 5.0
    assert sent(sim, "ReqQryInstrumentCommissionRate") == before + 1


def test_an_answer_for_the_product_serves_its_instruments(live):
    sim, s, *_ = live
    forget(s, "m2505", COMMISSION)
    forget(s, "m2509", COMMISSION)
    before = sent(sim, "ReqQryInstrumentCommissionRate")
    assert s.get_symbol_commission("m2505")["OpenRatioByVolume"] == 1.5
    assert s._ProductPropertyDict["m2509"]["OpenRatioByVolume"] == 1.5
    assert s.get_symbol_commission("m2509")["CloseRatioByVolume"] == 1.5
    assert sent(sim, "ReqQryInstrumentCommissionRate") == before + 1


@pytest.mark.parametrize("fault", ["fail", "delay"])
def test_a_failed_or_timed_out_query_caches_nothing(live, fault):
    sim, s, *_ = live
    forget(s, "sc2503", MARGIN)
    before = sent(sim, "ReqQryInstrumentMarginRate")
    if fault == "fail":
        sim.fail_next("ReqQryInstrumentMarginRate", 1, "CTP:拒绝")
    else:
        s._ack_timeout = 0.5
        sim.delay_next("ReqQryInstrumentMarginRate", 1.5)
    try:
        got = s.get_symbol_marginrate("sc2503")
    finally:
        s.__dict__.pop("_ack_timeout", None)
    assert got["LongMarginRatioByMoney"] == 0 and got["ShortMarginRatioByVolume"] == 0
    assert "LongMarginRatioByMoney" not in s._ProductPropertyDict["sc2503"] or fault == "delay"
    assert log_of(s).count(" -查询合约sc2503保证金率超时或其他错误,请检查网络\n") >= 1
    if fault == "delay":
        # The late answer is applied to the record by the response worker, never handed to a caller.
        forget(s, "sc2503", MARGIN)
    assert s.get_symbol_marginrate("sc2503")["LongMarginRatioByMoney"] == 0.1
    assert sent(sim, "ReqQryInstrumentMarginRate") == before + 2


def test_an_empty_answer_is_logged_once_and_kept_as_zeros(live):
    sim, s, *_ = live
    iid = "m2505-P-3100"  # the broker has no futures margin rate for an option
    rec = s._ProductPropertyDict[iid]
    forget(s, iid, MARGIN)
    before = sent(sim, "ReqQryInstrumentMarginRate")
    text = " -查询合约%s保证金率超时或其他错误,请检查网络\n" % iid
    got = s.get_symbol_marginrate(iid)
    assert [got[k] for k in MARGIN] == [0, 0, 0, 0]
    assert rec["LongMarginRatioByMoney"] == 0
    assert s.get_symbol_marginrate(iid) == got
    assert sent(sim, "ReqQryInstrumentMarginRate") == before + 1
    assert log_of(s).count(text) == 1


def test_option_rates(live):
    sim, s, *_ = live
    iid = "m2505-C-3100"
    forget(s, iid, TRADE_COST)
    got = s.get_option_marginrate(iid, 22.0)
    assert list(got)[:5] == TRADE_COST and [got[k] for k in list(got)[5:]] == [0] * 6
    assert (got["FixedMargin"], got["MiniMargin"]) == (1600.0, 1100.0)
    assert s._ProductPropertyDict[iid]["LongMarginRatio"] == 0
    # From the record whatever the price; the seller margin follows the price only.
    assert s.get_option_marginrate(iid, 999.0) == got
    assert s.get_option_magin(iid, 22.0) == 22.0 * 10 + 1600.0
    comm = s.get_option_commission(iid)
    assert comm["StrikeRatioByVolume"] == 1.0 and comm["OpenRatioByVolume"] == 0.6


def test_unknown_instrument_raises_before_sending(live):
    sim, s, *_ = live
    before = len(sim.requests(front="td"))
    with pytest.raises(KeyError):
        s.get_symbol_marginrate("nope")
    with pytest.raises(KeyError):
        s.get_symbol_commission()
    assert len(sim.requests(front="td")) == before


def test_snapshots(live):
    sim, s, *_ = live
    entry = dict(s._DepthMarketData["cu2503"])  # a whole quote: the quote worker reads it too
    s._Quote["cu2503"] = entry
    i = {"InstrumentID": "cu2503"}
    before = sent(sim, "ReqQryDepthMarketData")
    assert s.get_quote(i) is entry and i == {"InstrumentID": "cu2503"}
    got = s.get_market_data(i)
    assert got["InstrumentID"] == "cu2503" and got["PreSettlementPrice"] == 74000.0
    assert i["wait_return"] is True and i["reqfuncname"] == "ReqQryDepthMarketData" and "nRequestID" in i
    got["PreSettlementPrice"] = 0.0
    assert s._DepthMarketData["cu2503"]["PreSettlementPrice"] == 74000.0
    s._UnsubQuote.add("cu2503")
    try:
        assert s.get_quote({"InstrumentID": "cu2503"})["TradingDay"] == s.TradingDay
    finally:
        s._UnsubQuote.discard("cu2503")
        del s._Quote["cu2503"]
    assert sent(sim, "ReqQryDepthMarketData") == before + 2
    acct = s.get_account_ctp({})
    assert acct["static_balance"] == 1_000_000.0


def test_a_refused_snapshot_is_none_and_logged(live, capsys):
    sim, s, *_ = live
    sim.fail_next("ReqQryDepthMarketData", 1, "CTP:拒绝")
    i = {"InstrumentID": "rb2505"}
    assert s.get_market_data(i) is None
    line = " -查询合约行情快照超时或其他错误,参数:%s请检查网络\n" % i
    assert line in log_of(s) and line in capsys.readouterr().out
    sim.fail_next("ReqQryTradingAccount", 1, "CTP:拒绝")
    assert s.get_account_ctp({}) is None
    assert " -查询资金账户超时或其他错误,参数:" in log_of(s)


def test_concurrent_getters_each_get_their_own_answer(live):
    sim, s, *_ = live
    for iid in ("IF2503", "SR505", "si2505", "sc2503"):
        forget(s, iid, MARGIN)
    results, errors = {}, []

    def run(name, f, *a):
        try:
            results[name] = f(*a)
        except Exception as e:  # reported below
            errors.append(e)

    jobs = [("IF", s.get_symbol_marginrate, "IF2503"), ("SR", s.get_symbol_marginrate, "SR505"),
            ("si", s.get_symbol_marginrate, "si2505"), ("sc", s.get_symbol_marginrate, "sc2503"),
            ("md_m", s.get_market_data, {"InstrumentID": "m2505"}),
            ("md_sr", s.get_market_data, {"InstrumentID": "SR505"}), ("acct", s.get_account_ctp, {})]
    threads = [threading.Thread(target=run, args=j) for j in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not errors
    assert [results[k]["LongMarginRatioByMoney"] for k in ("IF", "SR", "si", "sc")] == [0.12, 0.07, 0.09, 0.1]
    assert results["md_m"]["InstrumentID"] == "m2505" and results["md_sr"]["InstrumentID"] == "SR505"
    assert "static_balance" in results["acct"]


def test_commands(live):
    sim, s, notify, reqs = live
    drain(notify["ans_queue"])
    reqs.put({"reqfuncname": "get_frozen_pos", "ReqID": 1, "InstrumentID": "cu2503"})
    reqs.put({"reqfuncname": "get_trade_commission", "ReqID": 2, "InstrumentID": "", "TradeID": ""})
    reqs.put({"reqfuncname": "get_symbol_commission", "ReqID": 3, "InstrumentID": "rb2505"})
    reqs.put({"reqfuncname": "get_frozen_margin", "ReqID": 4, "InstrumentID": ""})
    got = {}
    for _ in range(4):
        a = notify["ans_queue"].get(timeout=15)
        got.update({k: v for k, v in a.items() if k != "return"})
    assert got[1] == {"short_frozen_today": 0, "long_frozen_today": 0, "short_frozen_his": 0,
                      "long_frozen_his": 0}
    assert got[2] == 0.0 and got[4] == 0.0
    assert got[3]["OpenRatioByMoney"] == 0.0001


def test_frame_form_of_the_frozen_margin_asks_an_options_rates_at_a_price(live):
    # A working open of an option whose seller-margin rates were never asked: the DataFrame form
    # waits for them like the record form, asked at the order's price.
    sim, s, *_ = live
    iid = "m2505-P-3100"
    forget(s, iid, TRADE_COST)
    with s.data_lock:
        s._OrderDict["9_9_1"] = {"InstrumentID": iid, "ExchangeID": "DCE", "OrderStatus": "3",
                                 "Direction": "1", "CombOffsetFlag": "0", "LimitPrice": 30.0,
                                 "VolumeTotal": 2, "OrderMemo": ""}
    try:
        before = sent(sim, "ReqQryOptionInstrTradeCost")
        got = s.get_frozen_margin2(iid, block=True)
        rec = s._ProductPropertyDict[iid]
        assert sent(sim, "ReqQryOptionInstrTradeCost") == before + 1
        per = max(30.0 * 10 + rec["FixedMargin"], rec["MiniMargin"])
        assert got == 2 * per == s.get_frozen_margin(iid)
    finally:
        with s.data_lock:
            del s._OrderDict["9_9_1"]
