"""Marking held positions, their position details and the account to market on each tick, and
the position and account pushes, against numbers worked out by hand."""
import math
import sys

import pytest

from tarvesk import weftchannel as wc

from quote_kit import account, detail, position, tick
from session_kit import wait_until

EARLIER = "20250106"


@pytest.fixture
def held(desk):
    s = desk.s
    s._Position["rb2505"] = position(pos_long=2, open_long=100.0, price_long=98.0)
    s._PositionDetailDict.update({
        "d1": detail("rb2505", "0", 2, 100.0, settle=98.0),
        "d2": detail("rb2505", "1", 1, 105.0, open_date=EARLIER, settle=98.0),
        "d3": detail("cu2503", "0", 1, 70000.0, PositionProfitByDate=30.0,
                     PositionProfitByTrade=40.0),
        "d4": detail("m2505-C-3000", "0", 2, 48.5, settle=50.0),
        "d5": detail("rb2505", "0", 0, 100.0, PositionProfitByDate=999.0,
                     PositionProfitByTrade=999.0),
    })
    s._AccountDict.update(account(static_balance=900.0, CloseProfit=-5.0, CashIn=-20.0,
                                  Commission=2.0, CurrMargin=200.0))
    return desk


def pushes_of(desk):
    pos = desk.rtn_push()
    acc = desk.rtn_push()
    quote = desk.quote_push()
    return pos, acc, quote


def test_held_instrument_is_marked_and_pushed(held):
    held.feed(tick("rb2505", last=101.0))
    pos, acc, quote = pushes_of(held)
    s = held.s
    d = s._PositionDetailDict
    assert (d["d1"]["PositionProfitByDate"], d["d1"]["PositionProfitByTrade"]) == (20.0, 20.0)
    assert (d["d2"]["PositionProfitByDate"], d["d2"]["PositionProfitByTrade"]) == (-30.0, 40.0)
    assert (d["d3"]["PositionProfitByDate"], d["d3"]["PositionProfitByTrade"]) == (30.0, 40.0)
    assert (d["d5"]["PositionProfitByDate"], d["d5"]["PositionProfitByTrade"]) == (0.0, 0.0)

    p = s._Position["rb2505"]
    assert (p["float_profit_long"], p["position_profit_long"]) == (20.0, 60.0)
    assert math.isnan(p["float_profit_short"]) and math.isnan(p["position_profit_short"])

    a = s._AccountDict
    # details: 20 - 30 + 30 by date; 20 + 40 + 40 by trade plus the option 2*10*(50-48.5)
    assert (a["PositionProfit"], a["float_profit"]) == (20.0, 130.0)
    assert a["option_value"] == a["OptionValue"] == 2 * 10 * 50.0
    assert a["Balance"] == 900.0 + 20.0 - 5.0 - 20.0 - 2.0
    assert a["Available"] == 893.0 - 20.0 - 200.0
    assert a["market_balance"] == 1893.0
    assert a["risk_ratio"] == 200.0 / 893.0 and a["market_risk_ratio"] == 200.0 / 1893.0

    assert set(pos) == {"pos", "return"} and pos["return"] is True
    assert list(pos["pos"]) == ["rb2505"]
    assert pos["pos"]["rb2505"]["float_profit_long"] == 20.0
    assert pos["pos"]["rb2505"] is not p
    assert set(acc) == {"account", "return"} and acc["account"]["Balance"] == 893.0
    assert acc["account"] is not a
    assert quote["quote"]["InstrumentID"] == "rb2505"


def test_the_owner_keeps_a_snapshot(held):
    held.feed(tick("rb2505", last=101.0))
    pos, acc, _ = pushes_of(held)
    held.feed(tick("rb2505", last=102.0, volume=11))
    pushes_of(held)
    assert pos["pos"]["rb2505"]["float_profit_long"] == 20.0
    assert held.s._Position["rb2505"]["float_profit_long"] == 40.0


@pytest.mark.parametrize("last, expected_mark", [
    (110.0, 110.0),          # on the upper limit: used
    (90.0, 90.0),            # on the lower limit: used
    (110.5, 99.0),           # outside: the previous settlement price
    (89.0, 99.0),
    (math.nan, 99.0),
])
def test_mark_price(held, last, expected_mark):
    held.feed(tick("rb2505", last=last, PreSettlementPrice=99.0))
    pushes_of(held)
    assert held.s._Position["rb2505"]["float_profit_long"] == (expected_mark - 100.0) * 2 * 10


def test_later_ticks_are_marked_at_their_own_prices(held):
    """Each later tick of a held instrument is marked at its own last price, or at its own
    previous settlement price while the last price lies outside its own limits, as the ticks move
    the price, the limits and the settlement price from one tick to the next."""
    ticks = [(101.0, 90.0, 110.0, 99.0), (111.0, 90.0, 110.0, 99.0), (111.0, 90.0, 112.0, 98.0),
             (89.5, 90.0, 112.0, 97.0), (89.5, 89.0, 112.0, 97.0), (105.0, 100.0, 110.0, 96.0),
             (math.nan, 100.0, 110.0, 95.0), (100.5, 100.0, 110.0, 95.0)]
    marks = []
    for n, (last, lower, upper, pre) in enumerate(ticks):
        held.feed(tick("rb2505", last=last, lower=lower, upper=upper, PreSettlementPrice=pre,
                       volume=30 + n))
        pos, _, _ = pushes_of(held)
        marks.append(pos["pos"]["rb2505"]["float_profit_long"] / 20.0 + 100.0)
    assert marks == [101.0, 99.0, 111.0, 97.0, 89.5, 105.0, 95.0, 100.5]


def test_short_details_change_sign(desk):
    s = desk.s
    s._Position["rb2505"] = position(pos_short=2, open_short=100.0, price_short=98.0)
    s._PositionDetailDict.update({"t": detail("rb2505", "1", 2, 100.0, settle=98.0),
                                  "e": detail("rb2505", 1, 2, 100.0, open_date=EARLIER,
                                              settle=98.0)})
    desk.feed(tick("rb2505", last=101.0))
    pushes_of(desk)
    d = s._PositionDetailDict
    assert (d["t"]["PositionProfitByDate"], d["t"]["PositionProfitByTrade"]) == (-20.0, -20.0)
    assert (d["e"]["PositionProfitByDate"], d["e"]["PositionProfitByTrade"]) == (-60.0, -20.0)
    p = s._Position["rb2505"]
    assert (p["float_profit_short"], p["position_profit_short"]) == (-20.0, -60.0)
    assert math.isnan(p["float_profit_long"])


def test_instrument_not_held_is_not_marked(held):
    before = dict(held.s._AccountDict)
    held.feed(tick("cu2503", last=101.0))
    held.quote_push()
    held.settle("IF2503")
    assert held.notify["rtn_queue"].empty()
    assert held.s._AccountDict == before


@pytest.mark.parametrize("exchange_id", ["m2505", "si2505"])
def test_first_volume_on_dce_and_gfex(desk, exchange_id):
    s = desk.s
    s._Position[exchange_id] = position(pos_long=1, open_long=100.0)
    s._PositionDetailDict["x"] = detail(exchange_id, "0", 1, 100.0, TimeFirstVolume=0,
                                        PositionProfitByDate=5.0, PositionProfitByTrade=5.0)
    s._PositionDetailDict["y"] = detail("cu2503", "0", 1, 1.0, PositionProfitByDate=7.0,
                                        PositionProfitByTrade=8.0)
    desk.feed(tick(exchange_id, last=101.0))
    pushes_of(desk)
    x = s._PositionDetailDict["x"]
    assert (x["PositionProfitByDate"], x["PositionProfitByTrade"]) == (0.0, 0.0)
    assert (s._AccountDict["PositionProfit"], s._AccountDict["float_profit"]) == (7.0, 8.0)


@pytest.mark.parametrize("last, valued_at", [(52.0, 52.0), (60.0, 50.0)])
def test_held_option_is_valued_not_marked_detail_by_detail(desk, last, valued_at):
    s = desk.s
    s._Position["m2505-C-3000"] = position(pos_short=2, open_short=48.5)
    s._PositionDetailDict["o"] = detail("m2505-C-3000", "1", 2, 48.5, settle=50.0,
                                        PositionProfitByDate=3.0, PositionProfitByTrade=4.0)
    desk.feed(tick("m2505-C-3000", last=last, lower=40.0, upper=55.0, PreSettlementPrice=50.0))
    pushes_of(desk)
    o = s._PositionDetailDict["o"]
    assert (o["PositionProfitByDate"], o["PositionProfitByTrade"]) == (3.0, 4.0)
    assert s._Position["m2505-C-3000"]["float_profit_short"] == (48.5 - valued_at) * 2 * 10
    a = s._AccountDict
    assert a["option_value"] == -2 * 10 * valued_at            # a sold option lowers the value
    assert a["float_profit"] == -2 * 10 * (valued_at - 48.5)
    assert a["PositionProfit"] == 0.0
    assert a["market_balance"] == a["Balance"] + a["option_value"]


LIMITS = dict(lower=2900.0, upper=3100.0)


def test_held_combination_is_valued_at_the_spread(desk):
    s = desk.s
    comb = "SP m2505&m2509"
    s._Position[comb] = position(pos_long=1, open_long=-30.0, pos_short=2, open_short=-5.0)
    desk.feed(tick("m2505", last=3000.0, **LIMITS), tick("m2509", last=3010.0, **LIMITS))
    desk.quote_push(), desk.quote_push()
    desk.feed(tick(comb, last=-10.0, lower=-200.0, upper=200.0))
    pos, acc, _ = pushes_of(desk)
    p = pos["pos"][comb]
    # bid 1 of the spread: 2999 - 3011; ask 1: 3001 - 3009; multiplier of leg 1
    assert p["float_profit_long"] == (-12.0 - -30.0) * 1 * 10
    assert p["float_profit_short"] == (-5.0 - -8.0) * 2 * 10


def test_held_combination_without_leg_quotes_keeps_its_profits(desk):
    s = desk.s
    comb = "SP m2505&m2509"
    s._Position[comb] = position(pos_long=1, open_long=-30.0)
    s._Position[comb]["float_profit_long"] = 123.0
    s._PositionDetailDict["y"] = detail("cu2503", "0", 1, 1.0, PositionProfitByDate=7.0,
                                        PositionProfitByTrade=8.0)
    desk.feed(tick(comb, last=-10.0, lower=-200.0, upper=200.0))
    pos, acc, _ = pushes_of(desk)
    assert pos["pos"][comb]["float_profit_long"] == 123.0
    assert acc["account"]["PositionProfit"] == 7.0


def test_held_combination_with_leg_out_of_limits_gets_nan(desk):
    s = desk.s
    comb = "SP m2505&m2509"
    s._Position[comb] = position(pos_long=1, open_long=-30.0)
    desk.feed(tick("m2505", last=3000.0, lower=2900.0, upper=2990.0),   # bid 2999 above the limit
              tick("m2509", last=3010.0, **LIMITS))
    desk.quote_push(), desk.quote_push()
    desk.feed(tick(comb, last=-10.0, lower=-200.0, upper=200.0))
    pos, _, _ = pushes_of(desk)
    assert math.isnan(pos["pos"][comb]["float_profit_long"])


@pytest.mark.parametrize("fields, risk, market_risk", [
    (dict(static_balance=0.0, CurrMargin=100.0), 0.0, 100.0 / 1000.0),
    (dict(static_balance=-1000.0, CurrMargin=100.0), 100.0 / -1000.0, 0.0),
])
def test_ratios_guard_zero_divisors(desk, fields, risk, market_risk):
    s = desk.s
    s._Position["m2505-C-3000"] = position(pos_long=1, open_long=40.0)
    s._PositionDetailDict["o"] = detail("m2505-C-3000", "0", 2, 40.0, settle=50.0)
    s._AccountDict.update(fields)
    desk.feed(tick("m2505-C-3000", last=50.0, lower=40.0, upper=60.0))
    pushes_of(desk)
    a = s._AccountDict
    assert (a["risk_ratio"], a["market_risk_ratio"]) == (risk, market_risk)


def test_positive_profit_is_held_back_from_available(desk):
    s = desk.s
    s._Position["rb2505"] = position(pos_long=1, open_long=100.0)
    s._PositionDetailDict["d"] = detail("rb2505", "0", 50, 100.0)
    desk.feed(tick("rb2505", last=101.0))
    pushes_of(desk)
    a = s._AccountDict
    assert a["PositionProfit"] == 500.0
    assert a["Available"] == a["Balance"] - 500.0
    desk.feed(tick("rb2505", last=99.0, volume=11))
    pushes_of(desk)
    assert a["PositionProfit"] == -500.0 and a["Available"] == a["Balance"]


def test_slow_owner_channel_does_not_hold_the_books(desk_factory):
    notify = {"rtn_queue": wc.ThreadChan(maxsize=1), "quote_queue": wc.ThreadChan()}
    d = desk_factory(notify=notify)
    d.s._Position["rb2505"] = position(pos_long=1, open_long=100.0)
    notify["rtn_queue"].put("owner is busy")
    d.feed(tick("rb2505", last=101.0))
    assert wait_until(lambda: d.s._Position["rb2505"]["float_profit_long"] == 10.0, 5)
    lock = d.s.data_lock
    assert lock.acquire(timeout=3), "the worker holds data_lock while the owner's channel is full"
    lock.release()
    assert notify["rtn_queue"].get(timeout=5) == "owner is busy"
    assert "pos" in notify["rtn_queue"].get(timeout=5)
    assert "account" in notify["rtn_queue"].get(timeout=5)
    assert notify["quote_queue"].get(timeout=5)["quote"]["InstrumentID"] == "rb2505"


def full_sums(s):
    """The account's sums walked afresh over the books, as a tick's pass must give them."""
    position_profit = float_profit = option_value = 0.0
    for d in s._PositionDetailDict.values():
        if not d["Volume"] > 0:
            continue
        entry = s._ProductPropertyDict[d["InstrumentID"]]
        if str(entry["OptionsType"]) not in ("1", "2"):
            position_profit += d["PositionProfitByDate"]
            float_profit += d["PositionProfitByTrade"]
            continue
        q = s._Quote.get(d["InstrumentID"])
        inside = q is not None and q["LowerLimitPrice"] <= q["LastPrice"] <= q["UpperLimitPrice"]
        price = q["LastPrice"] if inside else d["SettlementPrice"]
        sign = 1 if str(d["Direction"]) == "0" else -1
        option_value += d["Volume"] * entry["VolumeMultiple"] * price * sign
        float_profit += d["Volume"] * entry["VolumeMultiple"] * (price - d["OpenPrice"]) * sign
    return position_profit, float_profit, option_value


def detail_profits(s, d, mark):
    """A futures detail's two profits at `mark`, worked out afresh."""
    sign = 1 if d["Direction"] == "0" else -1
    base = d["OpenPrice"] if d["OpenDate"] == s.TradingDay else d["LastSettlementPrice"]
    return ((mark - base) * d["Volume"] * 10 * sign, (mark - d["OpenPrice"]) * d["Volume"] * 10 * sign)


def replace_book(s):
    s._PositionDetailDict = {k: dict(v) for k, v in s._PositionDetailDict.items()}
    s._PositionDetailDict["d3"]["PositionProfitByDate"] = -7.0


def replace_table(s):
    table = {k: dict(v) for k, v in s._ProductPropertyDict.items()}
    table["cu2503"]["OptionsType"] = "2"
    s._ProductPropertyDict = table


# Changes between two ticks of rb2505 to what the worker read of the other details before.
CHANGES = {
    "a field of another detail": lambda s: s._PositionDetailDict["d3"].update(
        PositionProfitByDate=-7.0, PositionProfitByTrade=11.0),
    "another detail closed": lambda s: s._PositionDetailDict["d3"].update(Volume=0),
    "a closed detail reopened": lambda s: s._PositionDetailDict["d5"].update(
        InstrumentID="cu2503", Volume=3),
    "a detail moved to the ticking instrument": lambda s: s._PositionDetailDict["d3"].update(
        InstrumentID="rb2505"),
    "a detail added": lambda s: s._PositionDetailDict.update(
        d6=detail("cu2503", "1", 2, 69000.0, PositionProfitByDate=-3.0,
                  PositionProfitByTrade=-4.0)),
    "a detail removed": lambda s: s._PositionDetailDict.pop("d3"),
    "a detail replaced": lambda s: s._PositionDetailDict.update(
        d3=detail("cu2503", "0", 1, 70000.0, PositionProfitByDate=1.5,
                  PositionProfitByTrade=2.5)),
    "the book cleared": lambda s: s._PositionDetailDict.clear(),
    "the book replaced": replace_book,
    "an instrument turned option in its entry": lambda s: s._ProductPropertyDict["cu2503"].update(
        OptionsType="1"),
    "an instrument's entry replaced": lambda s: s._ProductPropertyDict.update(
        cu2503=dict(s._ProductPropertyDict["cu2503"], OptionsType="1")),
    "the table replaced": replace_table,
    "the option's quote replaced": lambda s: s._Quote.__setitem__(
        "m2505-C-3000", tick("m2505-C-3000", last=52.0, lower=40.0, upper=60.0)),
    "the option's quote moved in place": lambda s: s._Quote["m2505-C-3000"].update(LastPrice=53.0),
    "the option's quote out of its limits": lambda s: s._Quote["m2505-C-3000"].update(
        LastPrice=61.0),
    "the option's quote gone": lambda s: s._Quote.pop("m2505-C-3000"),
    "the option's settlement price": lambda s: s._PositionDetailDict["d4"].update(
        SettlementPrice=47.0),
    "a ticking detail's open price": lambda s: s._PositionDetailDict["d1"].update(OpenPrice=99.0),
    "a ticking detail's volume": lambda s: s._PositionDetailDict["d1"].update(Volume=5),
    "a ticking detail's side": lambda s: s._PositionDetailDict["d1"].update(Direction="1"),
    "a ticking detail's open date": lambda s: s._PositionDetailDict["d1"].update(
        OpenDate=EARLIER),
    "a ticking detail's profit written over": lambda s: s._PositionDetailDict["d2"].update(
        PositionProfitByDate=0.0),
    "the trading day": lambda s: setattr(s, "TradingDay", EARLIER),
}

# The option holds a quote when the first tick comes, or has none until the change brings one.
QUOTED = {"the option's quote moved in place", "the option's quote out of its limits",
          "the option's quote gone"}


@pytest.mark.parametrize("change", list(CHANGES), ids=list(CHANGES))
def test_account_follows_changes_to_the_books_between_ticks(held, change):
    s = held.s
    if change in QUOTED:
        s._Quote["m2505-C-3000"] = tick("m2505-C-3000", last=51.0, lower=40.0, upper=60.0)
    held.feed(tick("rb2505", last=101.0))
    pushes_of(held)
    with s.data_lock:
        CHANGES[change](s)
        others = {k: (d["PositionProfitByDate"], d["PositionProfitByTrade"])
                  for k, d in s._PositionDetailDict.items() if d["InstrumentID"] != "rb2505"}
    held.feed(tick("rb2505", last=102.0, volume=11))
    _, acc, _ = pushes_of(held)
    with s.data_lock:
        position_profit, float_profit, option_value = full_sums(s)
        for k, d in s._PositionDetailDict.items():
            if d["InstrumentID"] != "rb2505":
                assert (d["PositionProfitByDate"], d["PositionProfitByTrade"]) == others[k], k
            elif d["Volume"] > 0:
                assert detail_profits(s, d, 102.0) == (d["PositionProfitByDate"],
                                                       d["PositionProfitByTrade"]), k
    a = acc["account"]
    assert (a["PositionProfit"], a["float_profit"], a["option_value"]) == pytest.approx(
        (position_profit, float_profit, option_value), abs=1e-9)


@pytest.mark.parametrize("option_held", [False, True], ids=["option not held", "option held"])
def test_option_lot_follows_the_ticks_of_its_quote(held, option_held):
    """The option lot is valued afresh from its quote after each tick of the option, as the ticks
    move its last price around and out of its limits, whichever instrument's tick sums it."""
    s = held.s
    if option_held:
        s._Position["m2505-C-3000"] = position(pos_long=2, open_long=48.5)

    def sums_match(acc):
        with s.data_lock:
            position_profit, float_profit, option_value = full_sums(s)
        a = acc["account"]
        assert (a["PositionProfit"], a["float_profit"], a["option_value"]) == pytest.approx(
            (position_profit, float_profit, option_value), abs=1e-9)
        return option_value

    values = []
    for n, last in enumerate((51.0, 52.5, 61.0, 49.0, 49.0, 39.0, 55.5)):
        held.feed(tick("m2505-C-3000", last=last, lower=40.0, upper=60.0, volume=20 + n))
        if option_held:
            _, acc, _ = pushes_of(held)
            sums_match(acc)
        else:
            held.quote_push()
        held.feed(tick("rb2505", last=101.0 + n, volume=20 + n))
        _, acc, _ = pushes_of(held)
        values.append(sums_match(acc))
    # Within its limits the lot is worth its last price, outside them its settlement price.
    assert values == [2 * 10 * p for p in (51.0, 52.5, 50.0, 49.0, 49.0, 50.0, 55.5)]


@pytest.fixture
def short_switch():
    """A switch interval of 1 ms while the test runs, so that turns come often."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    yield
    sys.setswitchinterval(before)


def test_a_backlog_of_ticks_lets_the_owner_run(desk_factory, short_switch):
    n = 5000
    backlog = wc.ThreadChan()
    for i in range(n):
        backlog.put(tick("rb2505", last=100.0 + i % 7, volume=1000 + i))
    d = desk_factory(logged_in=False, quote_queue=backlog)
    d.s._Position["rb2505"] = position(pos_long=1, open_long=100.0)
    d.s._is_login = True
    while "pos" not in d.rtn_push(timeout=30):
        pass
    # The owner runs again before the worker is through the backlog: the worker let go of the
    # GIL between ticks, as the interpreter's own threads do once per switch interval.
    assert d.s._Quote["rb2505"]["Volume"] < 1000 + n - 1
    assert wait_until(lambda: d.s._Quote["rb2505"]["Volume"] == 1000 + n - 1, 60)


class LiveDetail(dict):
    """A detail whose profits are read from elsewhere: no write to the dict tells of their change."""

    def __init__(self, source, **fields):
        super().__init__(**fields)
        self.source = source

    def __getitem__(self, key):
        if key in ("PositionProfitByDate", "PositionProfitByTrade"):
            return self.source[key]
        return super().__getitem__(key)


def test_a_detail_of_a_dict_subclass_is_read_on_every_tick(held):
    s = held.s
    source = {"PositionProfitByDate": 5.0, "PositionProfitByTrade": 6.0}
    with s.data_lock:
        s._PositionDetailDict["d3"] = LiveDetail(source, **s._PositionDetailDict["d3"])
    held.feed(tick("rb2505", last=101.0))
    _, first, _ = pushes_of(held)
    source.update(PositionProfitByDate=50.0, PositionProfitByTrade=60.0)
    held.feed(tick("rb2505", last=101.0, volume=11))
    _, second, _ = pushes_of(held)
    assert second["account"]["PositionProfit"] - first["account"]["PositionProfit"] == 45.0
    assert second["account"]["float_profit"] - first["account"]["float_profit"] == 54.0


def replace_account(s):
    s._AccountDict = dict(s._AccountDict, CurrMargin=150.0)


def replace_position(s):
    s._Position["rb2505"] = position(pos_long=1, open_long=99.0, price_long=97.0)


# Changes between two ticks of rb2505 at the same price to the account and position that the
# worker wrote on the first tick.
RECORD_CHANGES = {
    "a figure of the account": lambda s: s._AccountDict.update(CurrMargin=300.0),
    "the account's starting balance": lambda s: s._AccountDict.update(static_balance=1000.0),
    "the balance written over": lambda s: s._AccountDict.update(Balance=0.0, risk_ratio=-1.0),
    "the option value written over": lambda s: s._AccountDict.update(OptionValue=0),
    "the account replaced": replace_account,
    "a list put into the account": lambda s: s._AccountDict.update(tags=[1, 2]),
    "the position's volume": lambda s: s._Position["rb2505"].update(pos_long=3),
    "the position's prices": lambda s: s._Position["rb2505"].update(open_price_long=99.5,
                                                                    position_price_long=97.5),
    "a short side opened": lambda s: s._Position["rb2505"].update(pos_short=1,
                                                                  open_price_short=104.0,
                                                                  position_price_short=103.0),
    "a profit written over": lambda s: s._Position["rb2505"].update(float_profit_long=0.0,
                                                                    position_profit_short=1.0),
    "the position replaced": replace_position,
    "a list put into the position": lambda s: s._Position["rb2505"].update(tags=[1, 2]),
    "a detail's profits written over": lambda s: s._PositionDetailDict["d1"].update(
        PositionProfitByDate=0.0, PositionProfitByTrade=0.0),
}


@pytest.mark.parametrize("change", list(RECORD_CHANGES), ids=list(RECORD_CHANGES))
def test_marks_follow_changes_to_the_position_and_account_between_ticks(held, change):
    s = held.s
    for volume in (10, 11):  # the same price twice: the marks come out as before
        held.feed(tick("rb2505", last=101.0, volume=volume))
        pushes_of(held)
    with s.data_lock:
        RECORD_CHANGES[change](s)
    held.feed(tick("rb2505", last=101.0, volume=12))
    pos, acc, _ = pushes_of(held)
    with s.data_lock:
        p, a = s._Position["rb2505"], s._AccountDict
        position_profit, _, option_value = full_sums(s)
        expected_pos = {
            "float_profit_long": (101.0 - p["open_price_long"]) * p["pos_long"] * 10,
            "position_profit_long": (101.0 - p["position_price_long"]) * p["pos_long"] * 10,
            "float_profit_short": ((p["open_price_short"] - 101.0) * p["pos_short"] * 10
                                   if p["pos_short"] else math.nan),
            "position_profit_short": ((p["position_price_short"] - 101.0) * p["pos_short"] * 10
                                      if p["pos_short"] else math.nan),
        }
        balance = (a["static_balance"] + position_profit + a["CloseProfit"] + a["CashIn"]
                   - a["Commission"])
        expected_acc = {
            "option_value": option_value, "OptionValue": option_value,
            "PositionProfit": position_profit, "Balance": balance,
            "Available": balance - max(position_profit, 0.0) - a["CurrMargin"]
            - a["FrozenMargin"] - a["FrozenCommission"] - a["FrozenCash"] - a["DeliveryMargin"],
            "market_balance": balance + option_value,
            "risk_ratio": a["CurrMargin"] / balance,
            "market_risk_ratio": a["CurrMargin"] / (balance + option_value),
        }
        for k, d in s._PositionDetailDict.items():
            if d["InstrumentID"] == "rb2505" and d["Volume"] > 0:
                assert (d["PositionProfitByDate"], d["PositionProfitByTrade"]) == detail_profits(
                    s, d, 101.0), k
        books = {k: p[k] for k in expected_pos}, {k: a[k] for k in expected_acc}
        copies = pos["pos"]["rb2505"], acc["account"]
        for record, copy in zip((p, a), copies):
            assert copy == record and copy is not record
            if "tags" in record:  # the owner's copy holds a list of its own
                assert copy["tags"] == [1, 2] and copy["tags"] is not record["tags"]
    for got, expected in zip(books + copies, (expected_pos, expected_acc) * 2):
        for k, v in expected.items():
            assert type(got[k]) is float, k
            assert got[k] == pytest.approx(v, abs=1e-9, nan_ok=True), k
