"""Fixtures of the trade-return tests."""
import pytest

from tarvesk import weftchannel as wc

import trade_kit as kit


@pytest.fixture
def owner():
    return {"ans_queue": wc.ThreadChan(), "rtn_queue": wc.ThreadChan(),
            "quote_queue": wc.ThreadChan(), "ans_order_queue": wc.ThreadChan()}


@pytest.fixture
def make_desk(make_session, silent_front, owner):
    """A desk of the session class `cls` (a kit.Booking)."""
    return lambda cls=kit.Booking: _desk(make_session(silent_front.addr, cls=cls, Notify=owner),
                                         owner)


@pytest.fixture
def desk(make_desk):
    return make_desk()


def _desk(s, owner):
    s.TradingDay = kit.TODAY
    s._FrontID, s._SessionID = 7, 11
    s._ProductPropertyDict.update({
        "rb2505": kit.instrument("rb2505", "SHFE"), "sc2505": kit.instrument("sc2505", "INE"),
        "m2505": kit.instrument("m2505", "DCE"), "m2509": kit.instrument("m2509", "DCE"),
        "SP m2505&m2509": kit.instrument("SP m2505&m2509", "DCE"),
        "SPC m2505&y2505": kit.instrument("SPC m2505&y2505", "DCE"),
        "y2505": kit.instrument("y2505", "DCE"),
        "SR505": kit.instrument("SR505", "CZCE"), "SR509": kit.instrument("SR509", "CZCE"),
        "SPD SR505&SR509": kit.instrument("SPD SR505&SR509", "CZCE"),
        "IF2503": kit.instrument("IF2503", "CFFEX", vm=300),
        "m2505-C-3000": kit.instrument("m2505-C-3000", "DCE", options="1"),
    })
    s._AccountDict.update({"local_timestamp": 0.0, "static_balance": 100000.0, "CashIn": 0.0,
                           "Commission": 0.0, "FrozenCash": 0.0, "DeliveryMargin": 0.0})
    s._is_login = True
    return kit.Desk(s, owner)
