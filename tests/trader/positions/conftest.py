"""Fixtures of the position tests: a session without a front whose books the test fills."""
import pytest

from tarvesk import weftchannel as wc

from position_kit import TRADING_DAY, FeeTables, instrument
from session_kit import quiet


@pytest.fixture
def book(make_session, silent_front):
    cls = type("PositionDesk", (FeeTables, quiet()), {})
    subs = wc.ThreadChan()
    s = make_session(silent_front.addr, cls=cls, Subscribequeue=subs)
    s.subs = subs
    s.TradingDay = TRADING_DAY
    s._is_login = True
    s._ProductPropertyDict.update({
        "rb2505": instrument("rb2505", "SHFE", 10),
        "sc2503": instrument("sc2503", "INE", 1000),
        "SR505": instrument("SR505", "CZCE", 10),
        "IF2503": instrument("IF2503", "CFFEX", 300),
        "m2505": instrument("m2505", "DCE", 10),
        "m2509": instrument("m2509", "DCE", 10),
        "si2505": instrument("si2505", "GFEX", 5),
        "m2505-C-3000": instrument("m2505-C-3000", "DCE", 10, "1", 3000.0, "2"),
        "m2505-P-3000": instrument("m2505-P-3000", "DCE", 10, 2, 3000.0, "2"),
        "SP m2505&m2509": instrument("SP m2505&m2509", "DCE", 10, product="3"),
    })
    return s
