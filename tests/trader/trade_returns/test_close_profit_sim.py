"""Closes on DCE and GFEX, combines and splits against the simulated front: after every step the
session's books equal the front's, and the close profit its lots carry equals the front's account
(see sim_books for what is compared)."""
import pytest

from tarvesk.simfront import SimFront

from sim_books import (PRODUCTS, Desk, Owner, mark_as_front, position_profits, scenario,
                       settled, spread)


# Each case: a product and its steps; the books are compared after every order and action.
# ("held", ...) is a lot the front carries from yesterday; ("mark",) gives the session's lots the
# front's marks; ("marks", month) compares the position profit of the month's open lots.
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
    # lots of one month opened at different prices: one is combined (it keeps the count), the
    # other closed; the close profit is the closed lot's, at its own price
    "close_lots_opened_at_different_prices": [
        ("order", "near", "Buy", "Open"), ("move", 10), ("order", "near", "Buy", "Open"),
        ("order", "far0", "Sell", "Open"), ("action", "sp0", "Comb"), ("move", 15),
        ("mark",), ("order", "near", "Sell", "Close"), ("marks", "near"), ("move", -5),
        ("order", "sp0", "Sell", "Close")],
    # an older spread's leg is counted first while a newer single lot is closed, then the spread
    # is split and its leg closed
    "close_a_single_lot_behind_an_older_spread": [
        ("order", "sp0", "Buy", "Open"), ("move", 10), ("order", "near", "Buy", "Open"),
        ("move", 5), ("mark",), ("order", "near", "Sell", "Close"), ("marks", "near"),
        ("action", "sp0", "UnComb"),
        ("move", 5), ("order", "near", "Sell", "Close")],
    # yesterday's lots: the older one (made by a split) carries no first-open-first-close count,
    # the newer one counts for both; the closes take the older lot's volume first
    "close_an_uncounted_lot": [
        ("held", "near", "0", 1, 0, 2990.0), ("held", "near", "0", 1, 2, 2980.0), ("move", 7),
        ("order", "near", "Sell", "Close"), ("move", 3), ("order", "near", "Sell", "Close")],
}


def held_lot(desk_of, name, direction, volume, counted, price, n):
    """A lot the broker carries from yesterday."""
    exchange, near, fars, _ = PRODUCTS[desk_of]
    iid = {"near": near, "far0": fars[0], "far1": fars[1]}[name]
    return {"InstrumentID": iid, "Direction": direction, "OpenDate": "20250106",
            "TradeID": f"{900001 + n:>12}", "Volume": volume, "TimeFirstVolume": counted,
            "OpenPrice": price, "LastSettlementPrice": price}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("product", sorted(PRODUCTS))
@pytest.mark.parametrize("case", sorted(CASES))
def test_close_profit_is_booked_once_and_kept(tmp_path, case, product):
    sc = scenario()
    held = [step for step in CASES[case] if step[0] == "held"]
    sc["position_details"] += [held_lot(product, *step[1:], n) for n, step in enumerate(held)]
    sim = SimFront(sc).start()
    owner = None
    try:
        owner = Owner(sim, tmp_path)
        desk = Desk(sim, owner, product)
        names = {"near": desk.near, "far0": desk.far[0], "far1": desk.far[1],
                 "sp0": spread(desk.near, desk.far[0]), "sp1": spread(desk.near, desk.far[1])}
        for step in CASES[case]:
            kind, args = step[0], step[1:]
            if kind == "held":
                continue
            if kind == "mark":
                mark_as_front(owner, sim)
                continue
            if kind == "marks":
                # right after a close, before the next mark: the position profit of the volume
                # still held stays on its lots
                mine, front = position_profits(owner, sim, names[args[0]])
                assert mine == front, step
                continue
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
