"""Fixtures of the quote-processing tests: a session whose books are filled by hand, fed ticks on
its quote channel, with the owner's channels at hand."""
import pytest

from tarvesk import weftchannel as wc

from quote_kit import INSTRUMENTS, TRADING_DAY, Desk, account, instrument
from session_kit import quiet


@pytest.fixture
def desk_factory(make_session, silent_front):
    def make(logged_in=True, notify=None, cls=None, market=None, **kw):
        notify = notify if notify is not None else {"rtn_queue": wc.ThreadChan(),
                                                    "quote_queue": wc.ThreadChan()}
        market = market if market is not None else [wc.ThreadChan(), wc.ThreadChan()]
        kw.setdefault("quote_queue", wc.ThreadChan())
        s = make_session(silent_front.addr, cls=cls or quiet(), Notify=notify, MarketDataqueue=market,
                         **kw)
        s._ProductPropertyDict.update(
            {iid: instrument(iid, *spec) for iid, spec in INSTRUMENTS.items()})
        s._AccountDict.update(account())
        s.TradingDay = TRADING_DAY
        if logged_in:
            s._is_login = True
        return Desk(s, notify, market)

    return make


@pytest.fixture
def desk(desk_factory):
    return desk_factory()

