"""Fixtures of the combination tests: a session whose books, quotes and getters are filled by
hand."""
import pytest

from tarvesk import weftchannel as wc

from comb_kit import INSTRUMENTS, TODAY, Comb, instrument


@pytest.fixture
def comb(make_session, silent_front):
    s = make_session(silent_front.addr, cls=Comb, Subscribequeue=wc.ThreadChan())
    s._ProductPropertyDict.update(
        {iid: instrument(iid, *spec) for iid, spec in INSTRUMENTS.items()})
    s.TradingDay = TODAY
    return s

