"""The account a booking pass works out against the simulated front's: the front marks every open
lot at its instrument's last price, the legs of a spread at their own months' prices, so right after
a fill (before any account answer comes back) the session's Balance and PositionProfit are the
front's. The front's account answers fail here, so what the session holds is its own figure."""
import pytest

from tarvesk.simfront import SimFront

from sim_books import Desk, Owner, mismatches, scenario, spread, wait_until

FIGURES = ("Balance", "PositionProfit")


def account(owner, sim):
    """The session's and the front's account figures, once the session's books hold what the
    front's do and its last pass counted every fill's commission."""
    user = sim.user_id

    def front():
        (a,) = [a for a in sim.book("accounts") if a["AccountID"] == user]
        return a

    def booked():
        owner.take()
        return (mismatches(owner, sim) == []
                and owner.td._AccountDict["Commission"] == front()["Commission"])

    assert wait_until(booked, 15), mismatches(owner, sim)
    with owner.td.data_lock:
        mine = dict(owner.td._AccountDict)
    theirs = front()
    return ({k: round(mine[k], 6) for k in FIGURES}, {k: round(theirs[k], 6) for k in FIGURES})


@pytest.mark.timeout(120)
@pytest.mark.parametrize("product", ["m", "si"])
def test_a_held_spreads_legs_count_in_the_account_as_the_front_marks_them(tmp_path, product):
    sim = SimFront(scenario()).start()
    owner = None
    try:
        owner = Owner(sim, tmp_path, md=True)
        td = owner.td
        desk = Desk(sim, owner, product)
        sp = spread(desk.near, desk.far[0])
        ids = [desk.near, *desk.far, sp]
        owner.subs.put({"Subscribe": ids})
        assert wait_until(lambda: all(sim.subscribers(i) for i in ids), 15)
        desk.move(0)  # the book again, now that the session hears it
        assert wait_until(lambda: (owner.take(), all(
            td._Quote.get(i, {}).get("LastPrice") == desk.mid[i] for i in desk.mid))[1], 15)
        sim.fail_next("ReqQryTradingAccount", times=1000)
        # the legs fill one tick off their months' last prices: the front marks each at a loss
        desk.order(sp, "Buy", "Open", 2)
        mine, front = account(owner, sim)
        assert front["PositionProfit"] < 0
        assert mine == front
        # a later fill's pass counts the held legs as the front does
        desk.order(desk.far[1], "Sell", "Open", 1)
        mine, front = account(owner, sim)
        assert mine == front
        sim.clear_faults("ReqQryTradingAccount")
    finally:
        if owner is not None:
            assert owner.stop() == []
        sim.stop()
