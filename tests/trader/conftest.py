"""Fixtures of the trader session tests: sessions built under tmp_path and always shut down."""
import pytest

from tarvesk.libs import vantrel

from helpers import fast_rates
from session_kit import SilentFront, stop_session


@pytest.fixture
def silent_front():
    f = SilentFront()
    yield f
    f.close()


@pytest.fixture
def make_session(tmp_path):
    made = []

    def make(front, cls=vantrel.TraderApi, BrokerID="9999", UserID="u1", Password="pw-secret",
             **kw):
        kw.setdefault("flowfile", str(tmp_path))
        kw.setdefault("AuthCode", "AC-secret")
        # Queries at fifty a second unless the test asks for the session's own default table.
        if not kw.pop("default_rates", False):
            kw.setdefault("_FTDmaxsize", fast_rates())
        s = cls(BrokerID, UserID, Password, TradeFrontAddr=front, **kw)
        made.append(s)
        return s

    yield make
    for s in made:
        stop_session(s)
