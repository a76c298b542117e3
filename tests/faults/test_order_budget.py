"""Orders and cancels go first in the front's packet budget: the session's own account and position
refreshes after settled orders take only what they leave, and still reach the front once the orders
stop."""
import time

import pytest

from fault_kit import Owner, book_mismatches, wait_until

LIFTED = 10 ** 6
ORDER = {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": 3036.0, "Volume": 1,
         "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False, "HedgeFlag": "1",
         "advanced": None, "OrderMemo": "budget"}


def refreshes_due(td):
    """The request ids of the session's own refreshes queued and not yet sent."""
    return {rid for rid, r in list(td._ReqID.items())
            if r.get("reqfunc") == "ReqQry" and r.get("no_back") and "on_road" not in r}


@pytest.mark.parametrize("pkg_freq, seconds", [
    pytest.param(None, 3.0, id="demo-front-limits"),  # 100 packets a second: a budget of 99
    pytest.param(7, 6.0, id="budget-6-a-second"),
])
def test_orders_and_cancels_go_before_the_refreshes_due(sim, tmp_path, pkg_freq, seconds):
    if pkg_freq:
        sim.set_flow_limits(ftd_pkg_freq=pkg_freq)
    # Only the front's session budget holds the orders and cancels back.
    owner = Owner(sim, tmp_path, _FTDmaxsize={"Session": 6, "ReqQry": 1, "OrderInsert": LIFTED,
                                              "OrderAction": LIFTED, "order_exe": 10,
                                              "ex_order_exe": 10})
    td = owner.td
    budget = td._FTDmaxsize["Session"]
    assert budget == (pkg_freq or 100) - 1
    td._Quote["rb2505"] = td.get_quote({"InstrumentID": "rb2505"})
    assert wait_until(lambda: not refreshes_due(td), 30)
    sim.clear_requests()

    # Orders and cancels, one at a time and evenly spread, the budget less one in every second:
    # inside the budget however the refreshes of the settling orders come.
    step = 1.01 / (budget - 1)
    calls, working = [], []
    start = time.monotonic()
    for n in range(int(seconds / step)):
        pause = start + n * step - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        due = refreshes_due(td)
        called = time.monotonic()
        if working and td._OrderDict[working[0]]["OrderStatus"] == "3":
            request = {"order_id": working.pop(0), "OrderMemo": "budget"}
            answer = td.cancel_order(request)
        else:
            request = dict(ORDER)
            answer = td.insert_order(request)
            working.extend(answer)
        assert isinstance(answer, dict), answer
        calls.append((called, time.monotonic(), request["nRequestID"], due))
    # What is checked: the calls after the first second's, each made soon after the one before (a
    # test thread the machine stalled for a second would have left the refreshes room).
    checked = [(rid, due) for n, (called, _, rid, due) in enumerate(calls)
               if n >= budget - 1 and called - calls[n - 1][1] < 0.9]
    for oid in working:
        assert wait_until(lambda: td._OrderDict[oid]["OrderStatus"] == "3")
        td.cancel_order({"order_id": oid, "OrderMemo": "budget"})

    # The refreshes go once the orders leave room: none waits, and the books agree with the front's.
    assert wait_until(lambda: not refreshes_due(td), 20), refreshes_due(td)
    assert wait_until(lambda: (owner.take(), book_mismatches(td, sim) == [])[1], 20), \
        book_mismatches(td, sim)
    log = [r for r in sim.requests() if r["front"] == "td"]
    at = {r["nRequestID"]: n for n, r in enumerate(log)}
    firm = [n for n, r in enumerate(log) if r["name"] in ("ReqOrderInsert", "ReqOrderAction")]
    after = {r["name"] for r in log[firm[-1]:]}
    assert {"ReqQryTradingAccount", "ReqQryInvestorPosition"} <= after, after

    # The account answers and the order returns are taken in by different workers: an answer the
    # front gave while an order rested can land after its cancel, until the refresh after it lands.
    def funds():
        account = next(a for a in sim.book("accounts") if a["AccountID"] == sim.user_id)
        with td.data_lock:
            mine = dict(td._AccountDict)
        return {key: (mine[key], account[key]) for key in ("Available", "FrozenMargin", "CurrMargin")}
    assert wait_until(lambda: all(m == pytest.approx(f) for m, f in funds().values()), 10), funds()

    # Every order and cancel reached the front before each refresh that was due when it was asked.
    assert len(checked) > len(calls) / 4, f"the test kept its pace in {len(checked)} of {len(calls)}"
    assert any(due for _, due in checked), "no refresh was due while the orders went"
    overtaken = [(rid, r) for rid, due in checked for r in due if at.get(r, len(log)) < at[rid]]
    assert overtaken == [], f"{len(overtaken)} orders or cancels went after a refresh due before"
    assert owner.stop() == []
