"""Fixtures of the order-return tests."""
import pytest

from tarvesk import weftchannel as wc

from order_kit import Desk, Feeder, FRONT, SESSION, TRADING_DAY, instrument


@pytest.fixture
def owner():
    return {"ans_queue": wc.ThreadChan(), "rtn_queue": wc.ThreadChan(),
            "quote_queue": wc.ThreadChan(), "ans_order_queue": wc.ThreadChan()}


@pytest.fixture
def desk(make_session, silent_front, owner):
    """(session, feeder): logged in as front 1, session 7, with DCE, CZCE, SHFE and option
    instruments in its table."""
    s = make_session(silent_front.addr, cls=Desk, Notify=owner, VTexception_queue=wc.ThreadChan())
    s.TradingDay = TRADING_DAY
    s._FrontID, s._SessionID = FRONT, SESSION
    table = s._ProductPropertyDict
    for iid, ex in (("m2505", "DCE"), ("m2509", "DCE"), ("SR505", "CZCE"), ("SR509", "CZCE"),
                    ("cu2503", "SHFE"), ("cu2505", "SHFE")):
        table[iid] = instrument(iid, ex, vm=5 if ex == "SHFE" else 10)
    table["m2505-C-3000"] = instrument("m2505-C-3000", "DCE", options="1")
    table["m2505-P-3000"] = instrument("m2505-P-3000", "DCE", options="2")
    table["m2505-C-3100"] = instrument("m2505-C-3100", "DCE", options="1")
    s._nRequestID_req.append(1)  # the query sender has sent something
    s._is_login = True
    return s, Feeder(s, owner)

