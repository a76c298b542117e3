"""Order entry against the simulated trading front, on a session whose books and instrument record
change between the orders: each order's checks see the change (the position's frozen volumes
written into its cached record, the instrument's volume bound and tick)."""
import pathlib
import threading

import pytest

from tarvesk import weftchannel as wc
from tarvesk.libs import vantrel

from session_kit import stop_session, wait_until

NEEDED = ("get_quote", "get_symbol_marginrate", "get_symbol_commission", "get_frozen_pos",
          "get_frozen_margin", "get_frozen_commission", "get_position_ctp")
pytestmark = pytest.mark.skipif(not all(hasattr(vantrel.TraderApi, n) for n in NEEDED),
                                reason="needs the fee, frozen-amount and position services")

MARKET = {"InstrumentID": "rb2505", "LastPrice": 3300.0, "Volume": 10, "BidPrice1": 3299.0,
          "BidVolume1": 20, "AskPrice1": 3301.0, "AskVolume1": 20, "UpperLimitPrice": 3564.0,
          "LowerLimitPrice": 3036.0, "PreSettlementPrice": 3300.0}
FROZEN = ("short_frozen_today", "long_frozen_today", "short_frozen_his", "long_frozen_his")


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    from tarvesk.simfront import SimFront
    sim = SimFront(pathlib.Path(__file__).parents[3] / "data" / "sim" / "demo.json").start()
    notify = {"ans_queue": wc.ThreadChan(), "rtn_queue": wc.ThreadChan(),
              "quote_queue": wc.ThreadChan(), "ans_order_queue": wc.ThreadChan()}
    s = vantrel.TraderApi(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                          AuthCode=sim.auth_code, TradeFrontAddr=sim.td_front, Notify=notify,
                          flowfile=str(tmp_path_factory.mktemp("entry-reads")))
    assert notify["ans_queue"].get(timeout=30) is True
    sim.push_tick(MARKET)
    yield sim, s
    stop_session(s)
    sim.stop()


def order(**kw):
    o = {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": 3036.0, "Volume": 1,
         "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False, "HedgeFlag": "1",
         "advanced": None, "OrderMemo": "reads-test"}
    o.update(kw)
    return o


def resting(s, **kw):
    """An order that rests in the front's book, once the session has booked it as resting."""
    answer = s.insert_order(order(**kw))
    assert isinstance(answer, dict), answer
    (oid, _), = answer.items()
    assert wait_until(lambda: s._OrderDict[oid].get("OrderStatus") == "3", 10)
    return oid


def frozen_fields(s):
    return {k: s._Position["rb2505"][k] for k in FROZEN}


def test_cached_position_takes_each_change_of_its_frozen_volumes(live):
    sim, s = live
    # a long position of today, held and cached
    (filled, _), = s.insert_order(order(LimitPrice=3301.0)).items()
    assert wait_until(lambda: s._OrderDict[filled].get("OrderStatus") == "0", 10)
    assert wait_until(lambda: s.get_position("rb2505").get("pos_long_today") == 1, 10)
    for _ in range(3):  # opens whose checks find the cached position current
        resting(s)
    assert frozen_fields(s) == dict.fromkeys(FROZEN, 0)

    # a field of the record written by other hands is written again by the next entry's check
    s._Position["rb2505"]["long_frozen_today"] = 7
    resting(s)
    assert frozen_fields(s) == dict.fromkeys(FROZEN, 0)

    # a working close of today's long holds one lot: the next open's check writes it
    resting(s, Direction="Sell", Offset="CloseToday", LimitPrice=3564.0)
    resting(s)
    assert frozen_fields(s) == {**dict.fromkeys(FROZEN, 0), "long_frozen_today": 1}

    # and the lot is free again once the close is cancelled
    closes = [oid for oid, r in s._OrderDict.items()
              if r.get("CombOffsetFlag") == "3" and r.get("OrderStatus") == "3"]
    assert len(closes) == 1
    s.cancel_order(dict(s._OrderDict[closes[0]]))
    assert wait_until(lambda: s._OrderDict[closes[0]].get("OrderStatus") == "5", 10)
    resting(s)
    assert frozen_fields(s) == dict.fromkeys(FROZEN, 0)


def test_checks_read_the_instrument_record_as_it_stands(live):
    sim, s = live
    record = s._ProductPropertyDict["rb2505"]
    resting(s)
    resting(s)
    bound, tick = record["MaxLimitOrderVolume"], record["PriceTick"]
    try:
        record["MaxLimitOrderVolume"] = 1
        answer = s.insert_order(order(Volume=2))
        assert isinstance(answer, str)
        assert "报单数量超过限价单最大下单量,限价单最大下单量:1" in answer
        record["MaxLimitOrderVolume"] = bound
        record["PriceTick"] = 7
        answer = s.insert_order(order(LimitPrice=3100.0))
        assert isinstance(answer, str)
        assert "报单价格不是最小变动价位整数倍,最小变动价位:7" in answer
    finally:
        record["MaxLimitOrderVolume"] = bound
        record["PriceTick"] = tick
    resting(s, LimitPrice=3100.0)



def free_for_another_thread(lock):
    got = []

    def other():
        got.append(lock.acquire(blocking=False))
        if got[0]:
            lock.release()
    t = threading.Thread(target=other)
    t.start()
    t.join()
    return got == [True]


def test_checks_give_data_lock_back_whichever_way_the_order_goes(live):
    sim, s = live
    s.get_position("rb2505")  # cached: the checks hold data_lock for it and the frozen sums
    record = s._ProductPropertyDict["rb2505"]
    bound = record["MaxLimitOrderVolume"]
    lock = s.data_lock
    try:
        record["MaxLimitOrderVolume"] = 10 ** 6
        answer = s.insert_order(order(Volume=10 ** 6))
    finally:
        record["MaxLimitOrderVolume"] = bound
    assert isinstance(answer, str) and "可用资金不足" in answer
    assert not lock._is_owned() and free_for_another_thread(lock)
    resting(s)
    assert not lock._is_owned() and free_for_another_thread(lock)


@pytest.mark.parametrize("field, value", [("OpenRatioByMoney", 100.0), ("VolumeMultiple", 10 ** 7)])
def test_funds_check_reads_the_instrument_s_rates_as_they_stand(live, field, value):
    sim, s = live
    record = s._ProductPropertyDict["rb2505"]
    resting(s)
    resting(s)
    assert field in record
    was = record[field]
    try:
        record[field] = value  # one lot now costs more than the account holds
        answer = s.insert_order(order())
    finally:
        record[field] = was
    assert isinstance(answer, str) and "可用资金不足" in answer
    resting(s)


def test_checks_read_the_session_s_attributes_as_its_class_gives_them(live):
    sim, s = live
    resting(s)
    resting(s)
    cls = type(s)
    # a data descriptor set on the class afterwards comes before the instance's own table
    cls._ProductPropertyDict = property(lambda self: {})
    try:
        answer = s.insert_order(order())
    finally:
        del cls._ProductPropertyDict
    assert isinstance(answer, str) and "不支持的合约,不合法的键:InstrumentID,发送的值:'rb2505'" in answer
    resting(s)
