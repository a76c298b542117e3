"""A front that refuses connections for a while, and flow-control refusals: the session gets in once
the front lets it, a refused query is answered as failed and never sent twice, a refused order is
answered with the refusal."""
import threading

import pytest

from tarvesk.libs import vantrel

from fault_kit import Owner, book_mismatches, wait_until
from helpers import Refusing


def sent_twice(sim):
    seen, twice = set(), []
    for r in sim.requests(front="td"):
        key = (r["SessionID"], r["nRequestID"])
        if key in seen:
            twice.append((r["name"], r["nRequestID"]))
        seen.add(key)
    return twice


def test_front_refusing_connections_for_a_while(sim, tmp_path):
    sim.refuse_connections(True)
    threading.Timer(2.0, sim.refuse_connections, (False,)).start()
    owner = Owner(sim, tmp_path, login_timeout=30)
    assert owner.logins == 1
    assert [len(sim.requests(n)) for n in ("ReqAuthenticate", "ReqUserLogin")] == [1, 1]
    assert sent_twice(sim) == []
    assert book_mismatches(owner.td, sim) == []
    assert owner.stop() == []


@pytest.mark.parametrize("code", [-2, -3])
def test_query_refused_by_flow_control_is_answered_and_not_resent(sim, tmp_path, capfd, code):
    owner = Owner(sim, tmp_path)
    real = owner.td.CTradeApi
    owner.td.CTradeApi = Refusing(real, "ReqQryTradingAccount", code)
    sim.clear_requests()
    assert not owner.command(owner.req, "get_account_ctp")  # answered, as failed
    assert vantrel.error[code] in capfd.readouterr().out
    assert sim.requests("ReqQryTradingAccount") == []
    owner.td.CTradeApi = real
    assert owner.command(owner.req, "get_account_ctp")["Balance"] == 1000000.0
    assert len(sim.requests("ReqQryTradingAccount")) == 1 and sent_twice(sim) == []
    assert owner.stop() == []


@pytest.mark.parametrize("code", [-2, -3])
def test_order_refused_by_flow_control_is_answered_with_the_refusal(sim, tmp_path, code):
    if not hasattr(vantrel.TraderApi, "insert_order"):
        pytest.skip("this build has no live order entry")
    owner = Owner(sim, tmp_path)
    real = owner.td.CTradeApi
    owner.td.CTradeApi = Refusing(real, "ReqOrderInsert", code)
    answer = owner.insert(price=3200.0)
    assert isinstance(answer, str) and vantrel.error[code] in answer
    owner.td.CTradeApi = real
    assert sim.requests("ReqOrderInsert") == []
    answer = owner.insert(price=3200.0)
    assert isinstance(answer, dict)
    assert wait_until(lambda: len(sim.requests("ReqOrderInsert")) == 1)
    assert sent_twice(sim) == []
    assert wait_until(lambda: book_mismatches(owner.td, sim) == [], 5), book_mismatches(owner.td, sim)
    assert owner.stop() == []


def test_stop_with_a_query_waiting_for_its_answer_ends_every_thread(sim, tmp_path):
    owner = Owner(sim, tmp_path)
    # The login asked for the account already: the command's own query is the one after those.
    asked = len(sim.requests("ReqQryTradingAccount"))
    sim.delay_next("ReqQryTradingAccount", 30.0)  # the answer would come long after the stop
    owner.req.put({"reqfuncname": "get_account_ctp", "ReqID": "slow"})
    assert wait_until(lambda: len(sim.requests("ReqQryTradingAccount")) >= asked + 1)
    assert owner.stop(timeout=10) == []


def test_books_never_read_flat_while_the_session_logs_in_again(sim, tmp_path):
    owner = Owner(sim, tmp_path)
    td = owner.td
    held = {iid: (p["pos_long"], p["pos_short"]) for iid, p in td.get_position().items()}
    assert held["rb2505"] == (3, 0) and held["cu2503"] == (0, 1)
    margin = td.get_account()["CurrMargin"]
    assert margin > 0
    # the rebuilt lots come back late: the books stay empty for a while after the reconnect
    sim.delay_next("ReqQryInvestorPositionDetail", 3.0)
    sim.drop_connections(td=True, md=False)
    owner.take()
    assert wait_until(lambda: not td._is_login and len(td._PositionDetailDict) == 0, 10)
    assert td.get_position("rb2505")["pos_long"] == 3
    assert td.get_position_ctp("cu2503")["pos_short"] == 1
    assert {iid: (p["pos_long"], p["pos_short"]) for iid, p in td.get_position().items()} == held
    assert td.get_account()["CurrMargin"] == margin
    logins = owner.logins
    assert wait_until(lambda: (owner.take(), owner.logins > logins)[1], 30)
    assert td._is_login and len(td._PositionDetailDict) > 0
    assert {iid: (p["pos_long"], p["pos_short"]) for iid, p in td.get_position().items()} == held
    assert wait_until(lambda: book_mismatches(td, sim) == [], 10), book_mismatches(td, sim)
    assert owner.stop() == []
