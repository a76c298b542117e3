"""Helpers and fixtures of the market-data session tests (imported by the test modules: a second
conftest.py would shadow the top-level one for modules that import from it)."""
from __future__ import annotations

import math

import pytest

from tarvesk.weftchannel import ThreadChan

from helpers import drain, log_text, stop_session, wait_for  # noqa: F401  (re-exported)

# A roomy rate gate keeps the tests quick; tests of the gate itself pass their own table.
FAST_RATES = {"Session": 6, "ReqQry": 100, "OrderInsert": 6, "OrderAction": 6}


def get(chan, timeout=5.0):
    return chan.get(timeout=timeout)


def is_nan(x) -> bool:
    return isinstance(x, float) and math.isnan(x)


@pytest.fixture
def make_md(sim, tmp_path):
    """Builds MdApi sessions on the simulated front with fresh channels; ends them after the test."""
    from tarvesk.libs import vantrel

    made = []

    def make(**kw):
        args = dict(
            BrokerID=sim.broker_id, UserID=sim.user_id, Password=sim.password, AppID=sim.app_id,
            AuthCode=sim.auth_code, MdFrontAddr=sim.md_front, Subscribequeue=ThreadChan(),
            quote_queue=ThreadChan(), Notify={"ans_queue": ThreadChan(), "rtn_queue": ThreadChan()},
            _FTDmaxsize=dict(FAST_RATES), flowfile=str(tmp_path),
        )
        args.update(kw)
        md = vantrel.MdApi(**args)
        made.append(md)
        return md

    yield make
    for md in made:
        stop_session(md)


@pytest.fixture
def md(make_md):
    """A logged-in session (LoginReady already taken from its answer channel)."""
    session = make_md()
    assert get(session._Notify["ans_queue"]) is True
    return session


def sent_ids(md):
    """Every id of every request the pump has sent successfully."""
    return [i for params in list(md._ReqID.values()) for i in params.get("InstrumentIDList", [])]


def subscribe(md, *ids):
    """Subscribes through the subscription channel and waits until the pump has sent each id."""
    md._Subscribequeue.put({"Subscribe": list(ids)})
    wait_for(lambda: set(ids) <= set(sent_ids(md)), what=f"subscription of {ids}")


@pytest.fixture
def held(md):
    """Gives the subscription worker a pump channel that nothing reads, so the queued requests can be
    looked at; the pump keeps its own channel and gets it back afterwards."""
    pump_chan = md._sendReqQryqueue
    md._sendReqQryqueue = ThreadChan()
    yield md._sendReqQryqueue
    md._sendReqQryqueue = pump_chan


def queued_until_mark(md, held, timeout=5.0):
    """Every request queued for the messages put so far: a marker message is put last and waited for."""
    md._Subscribequeue.put({"Subscribe": ["__mark__"]})
    out = []
    while True:
        item = held.get(timeout=timeout)
        if item[2]["InstrumentIDList"] == ["__mark__"]:
            return out
        out.append(item)
