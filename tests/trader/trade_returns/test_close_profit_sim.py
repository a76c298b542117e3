"""Closes on DCE and GFEX, combines and splits against the simulated front: after every step the
session's books equal the front's, and the close profit its lots carry equals the front's account
(see sim_books for what is compared)."""
import pytest

from tarvesk.simfront import SimFront

from sim_books import PRODUCTS, Desk, Owner, scenario, settled, spread


# Each case: a product and its steps; the books are compared after every step.
CASES = {
    # a spread combined from two single lots, then closed: the count stays on the single lots,
    # the volume went to the combination's lots
    "close_after_combine": [
        ("order", "near", "Buy", "Open"), ("order", "far0", "Sell", "Open"),
        ("action", "sp0", "Comb"), ("move", 3),
        ("order", "sp0", "Sell", "Close")],
    # two spreads share the near month; the newer one is closed
    "close_one_of_two_spreads_sharing_a_leg": [
        ("order", "sp0", "Buy", "Open"), ("order", "sp1", "Buy", "Open"),
        ("move", 5), ("order", "sp1", "Sell", "Close")],
    # a lot carrying close profit is half combined, then split again: the profit moves with the
    # volume and the account's sum stays
    "combine_and_split_keep_close_profit": [
        ("order", "near", "Buy", "Open", 3), ("order", "far0", "Sell", "Open"), ("move", 20),
        ("order", "near", "Sell", "Close"), ("action", "sp0", "Comb"),
        ("action", "sp0", "UnComb"), ("order", "far1", "Buy", "Open")],
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("product", sorted(PRODUCTS))
@pytest.mark.parametrize("case", sorted(CASES))
def test_close_profit_is_booked_once_and_kept(tmp_path, case, product):
    sim = SimFront(scenario()).start()
    owner = None
    try:
        owner = Owner(sim, tmp_path)
        desk = Desk(sim, owner, product)
        names = {"near": desk.near, "far0": desk.far[0], "far1": desk.far[1],
                 "sp0": spread(desk.near, desk.far[0]), "sp1": spread(desk.near, desk.far[1])}
        for step in CASES[case]:
            kind, args = step[0], step[1:]
            if kind == "move":
                desk.move(args[0])
                continue
            if kind == "order":
                desk.order(names[args[0]], *args[1:])
            else:
                desk.action(names[args[0]], *args[1:])
            assert settled(owner, sim, desk) == [], step
        (acct,) = [a for a in sim.book("accounts") if a["AccountID"] == sim.user_id]
        assert acct["CloseProfit"] != 0.0   # the case did book a close
    finally:
        alive = owner.stop() if owner else []
        sim.stop()
    assert alive == []
