"""Fixtures of the order tests: a session whose order sender runs against a recording API, with
stand-ins for the quote, rate, position and frozen-amount services the order checks call."""
import threading

import pytest

from tarvesk.libs import vantrel

from entry_kit import INSTRUMENTS, QUOTES, TRADING_DAY, Api, Desk, OpenGate, account


@pytest.fixture
def desk(make_session, silent_front):
    """A logged-in session with the books above, its real order sender running on a recording API
    and a short wait for order answers."""
    s = make_session(silent_front.addr, cls=Desk)
    s.calls, s.commission, s.option_margin, s.frozen = [], {}, {}, {}
    s.frozen_margin, s.frozen_commission = 0.0, 0.0
    s.quotes = {q["InstrumentID"]: dict(q) for q in QUOTES}
    s._ProductPropertyDict.update({i["InstrumentID"]: dict(i) for i in INSTRUMENTS})
    s._AccountDict.update(account())
    s.TradingDay = TRADING_DAY
    s._FrontID, s._SessionID = 1, 1001
    s._order_timeout = 2.0
    s._TimeFrequency = OpenGate()
    s.CTradeApi = Api(s.CTradeApi)
    s._is_login = True
    sender = threading.Thread(target=vantrel.TraderApi._whilereq_order, args=(s,), daemon=True)
    sender.start()
    yield s
    s._is_login = True
    s._sendReqQryqueue_order.put("exception")
    sender.join(5)
    assert not sender.is_alive()
