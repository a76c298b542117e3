"""The back-test quote worker: completing and booking quotes, combination prices, marking the
held position and the account, the daily result row, and what it pushes."""
import datetime
import math

import pytest

from helpers import second_just_began
from session_kit import drain, wait_until
from replay_kit import fed_session, hold, next_push, quote

RATES = {f"{kind}Ratio{by}": 0.0 for kind in ("Open", "Close", "CloseToday") for by in ("ByMoney", "ByVolume")}
INFOS3 = {
    "rb2405": {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 1.0, **RATES},
    "rb2410": {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 1.0, **RATES},
    "SP rb2405&rb2410": {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 1.0, **RATES},
}


def marked(s, owner, q):
    """Puts one quote through the worker; the position, account and quote pushes it made."""
    s._quote_queue.put(q)
    quote_push = owner.quote.get(timeout=5)
    pushes = drain(owner.rtn)
    return pushes, quote_push


def test_marking_margins_balance_and_risk_on_two_quotes(make_bt, owner):
    s = fed_session(make_bt, owner)
    drain(owner.rtn)
    hold(s, "rb2405", pos_long=2, open_price_long=3700.0, position_price_long=3710.0,
         margin_rate_long=0.1)
    pushes, _ = marked(s, owner, quote("rb2405", 3720.0))
    assert [next(iter(p)) for p in pushes] == ["pos", "account"]
    pos = pushes[0]["pos"]["rb2405"]
    assert (pos["float_profit_long"], pos["position_profit_long"]) == (400.0, 200.0)
    assert math.isnan(pos["float_profit_short"]) and math.isnan(pos["position_profit_short"])
    assert (pos["margin_long"], pos["margin"]) == (7400.0, 7400.0)
    acc = pushes[1]["account"]
    assert (acc["PositionProfit"], acc["float_profit"], acc["CurrMargin"]) == (200.0, 400.0, 7400.0)
    assert (acc["Balance"], acc["Available"]) == (500200.0, 492600.0)
    assert acc["risk_ratio"] == 7400.0 / 500200.0
    # Same day, a lower price: the margin stays, the loss lowers the balance, not Available twice.
    pushes, _ = marked(s, owner, quote("rb2405", 3690.0, volume=11))
    acc = pushes[1]["account"]
    assert (acc["PositionProfit"], acc["float_profit"], acc["CurrMargin"]) == (-400.0, -200.0, 7400.0)
    assert (acc["Balance"], acc["Available"]) == (499600.0, 492200.0)
    assert acc["risk_ratio"] == 7400.0 / 499600.0
    # One daily row for the day: the snapshot right after its first mark.
    rows = s._result_data
    assert len(rows) == 2 and rows[1]["Balance"] == 500200.0 and rows[1]["Commission"] == 0.0
    assert (rows[1]["InstrumentID"], rows[1]["TradingDay"], rows[1]["Direction"]) == ("rb2405", "20240305", "")
    # No fill on a day row: no price; its Commission is the running total.
    assert (rows[1]["win"], rows[1]["profit"], rows[1]["LimitPrice"]) == (None, 0.0, None)
    assert rows[1]["Commission"] == s._AccountDict["Commission"]


def test_pushes_are_copies_down_to_nested_containers(make_bt, owner):
    """The owner may keep or change what it is pushed: nothing it holds is a book's own object,
    nested containers included, and each copy keeps the book's type and key order."""
    s = fed_session(make_bt, owner)
    drain(owner.rtn)
    hold(s, "rb2405", pos_long=1, open_price_long=3700.0, position_price_long=3700.0,
         margin_rate_long=0.1, notes=["kept", {"deep": [1]}])
    pushes, qp = marked(s, owner, quote("rb2405", 3720.0))
    book_pos, pos = s._Position["rb2405"], pushes[0]["pos"]["rb2405"]
    acc = pushes[1]["account"]
    for pushed, book in ((pos, book_pos), (acc, s._AccountDict), (qp["quote"], s._Quote["rb2405"])):
        assert pushed == book and pushed is not book
        assert type(pushed) is type(book) and list(pushed) == list(book)
    assert pos["notes"] is not book_pos["notes"] and pos["notes"][1] is not book_pos["notes"][1]
    assert pos["notes"][1]["deep"] is not book_pos["notes"][1]["deep"]
    pos["notes"][1]["deep"].append(2)
    acc["Balance"] = -1.0
    assert book_pos["notes"] == ["kept", {"deep": [1]}] and s._AccountDict["Balance"] != -1.0


def same_record(pushed, book):
    """Same type, keys in the same order, equal values (NaN equal to NaN)."""
    def same(a, b):
        return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))
    return (type(pushed) is type(book) and list(pushed) == list(book)
            and all(same(pushed[k], book[k]) for k in book))


@pytest.mark.parametrize("owner_does", ["drops them", "keeps them", "changes a value", "adds a key",
                                        "moves a key to the end", "keeps a part"])
def test_the_position_and_account_pushed_again_are_what_the_books_hold(make_bt, owner, owner_does):
    """Between fills the same position and account are pushed on every quote. Whatever the owner
    did with the copies it was given before letting go of them, each push holds what the books
    hold; a copy the owner still holds is never given again."""
    s = fed_session(make_bt, owner)
    drain(owner.rtn)
    hold(s, "rb2405", pos_long=1, open_price_long=3700.0, position_price_long=3700.0,
         margin_rate_long=0.1)
    kept = []
    for k in range(5):
        if k == 3:  # the books change between two quotes at one price
            hold(s, "rb2405", pos_long=2, open_price_long=3700.0, position_price_long=3710.0,
                 margin_rate_long=0.1)
        pushes, _ = marked(s, owner, quote("rb2405", 3720.0, volume=10 + k))
        pos, acc = pushes[0]["pos"]["rb2405"], pushes[1]["account"]
        assert same_record(pos, s._Position["rb2405"]) and same_record(acc, s._AccountDict)
        assert pos is not s._Position["rb2405"] and acc is not s._AccountDict
        if owner_does == "keeps them":
            kept += [pos, acc]
        elif owner_does == "keeps a part":
            kept.append(pushes[0]["pos"])
        elif owner_does == "changes a value":
            pos["float_profit_long"] = acc["Balance"] = -1.0
        elif owner_does == "adds a key":
            pos["extra"] = acc["extra"] = 1
        elif owner_does == "moves a key to the end":
            acc["Balance"] = acc.pop("Balance")
            pos["pos_long"] = pos.pop("pos_long")
        del pushes, pos, acc
    if owner_does == "keeps them":
        assert len({id(c) for c in kept}) == len(kept)
    if owner_does == "keeps a part":
        assert len({id(part["rb2405"]) for part in kept}) == len(kept)


def _bump_close_profit(s):
    s._AccountDict["CloseProfit"] += 100.0


def _write_flat_profit(s):
    s._Position["rb2405"]["float_profit_long"] = 5.0


def _hold_the_other(s):
    hold(s, "rb2410", pos_long=1, open_price_long=3700.0, position_price_long=3650.0,
         position_profit_long=50.0, float_profit_long=0.0, margin_rate_long=0.1)


def _hold_this_one(s):
    hold(s, "rb2405", pos_long=1, open_price_long=3700.0, position_price_long=3700.0,
         margin_rate_long=0.1)


@pytest.mark.parametrize("change, check", [
    (None, lambda before, pos, acc: acc == before),
    (_bump_close_profit,
     lambda before, pos, acc: (acc["Balance"], acc["Available"]) == (before["Balance"] + 100.0,
                                                                     before["Available"] + 100.0)),
    (_write_flat_profit, lambda before, pos, acc: math.isnan(pos["float_profit_long"])),
    (_hold_the_other, lambda before, pos, acc: (acc["PositionProfit"], acc["Balance"])
     == (50.0, before["Balance"] + 50.0)),
    (_hold_this_one, lambda before, pos, acc: (pos["position_profit_long"], acc["PositionProfit"])
     == (200.0, 200.0)),
], ids=["nothing", "the account", "the flat position's profit", "another position", "this position"])
def test_a_flat_instrument_is_pushed_what_the_books_hold_after_any_change(make_bt, owner, change, check):
    """Rows of an instrument nobody holds mark nothing new; whatever was written in the books
    between two of them (a fill's account, a position of its own or another's) shows in the next
    push as a full marking gives it."""
    s = fed_session(make_bt, owner, INFOS3)
    drain(owner.rtn)
    pushes, _ = marked(s, owner, quote("rb2405", 3720.0, volume=10))
    pushes, _ = marked(s, owner, quote("rb2405", 3720.0, volume=11))
    before = dict(pushes[1]["account"])
    if change:
        change(s)
    pushes, _ = marked(s, owner, quote("rb2405", 3720.0, volume=12))
    pos, acc = pushes[0]["pos"]["rb2405"], pushes[1]["account"]
    assert same_record(pos, s._Position["rb2405"]) and same_record(acc, s._AccountDict)
    assert check(before, pos, acc)


@pytest.mark.parametrize("copy, key", [("pos", "float_profit_long"), ("account", "Balance")])
def test_a_flat_instrument_is_pushed_what_the_books_hold_after_the_owner_wrote_its_copy(
        make_bt, owner, copy, key):
    """The owner may write into the copies it was given and then let go of them: nothing changed
    in the books, and the next push of a flat instrument still holds what the books hold."""
    s = fed_session(make_bt, owner, INFOS3)
    drain(owner.rtn)
    marked(s, owner, quote("rb2405", 3720.0, volume=10))
    pushes, _ = marked(s, owner, quote("rb2405", 3720.0, volume=11))
    given = pushes[0]["pos"]["rb2405"] if copy == "pos" else pushes[1]["account"]
    given[key] = -1.0
    del pushes, given
    pushes, _ = marked(s, owner, quote("rb2405", 3720.0, volume=12))
    pos, acc = pushes[0]["pos"]["rb2405"], pushes[1]["account"]
    assert same_record(pos, s._Position["rb2405"]) and same_record(acc, s._AccountDict)
    assert (pos if copy == "pos" else acc)[key] != -1.0


@pytest.mark.parametrize("second", ["same order", "keys reversed", "an extra key", "a key fewer"])
def test_the_book_entry_takes_every_value_of_the_next_quote(make_bt, owner, second):
    """The book's entry of an instrument stays the same object and ends with every value of the
    latest quote over what it held, whatever the order and set of the quote's keys."""
    s = fed_session(make_bt, owner)
    drain(owner.rtn)
    marked(s, owner, quote("rb2405", 3720.0, BidVolume2=7, ExchangeID="SHFE"))
    entry = s._Quote["rb2405"]
    before = dict(entry)
    q = quote("rb2405", 3730.0, volume=11, BidVolume2=8)
    if second == "keys reversed":
        q = dict(reversed(list(q.items())))
    elif second == "an extra key":
        q["Memo"] = "x"
    elif second == "a key fewer":
        del q["ExchangeID"]
    _, pushed = marked(s, owner, dict(q))
    assert s._Quote["rb2405"] is entry
    # The worker completes the quote (its average price, decimals, class) before booking it.
    expected = {**before, **pushed["quote"]}
    assert same_record(entry, expected)
    assert entry["ExchangeID"] == ("" if second != "a key fewer" else "SHFE")
    assert (entry["BidVolume2"], entry["LastPrice"]) == (8, 3730.0)


def test_a_price_outside_the_limits_marks_at_the_settlement(make_bt, owner):
    s = fed_session(make_bt, owner)
    drain(owner.rtn)
    hold(s, "rb2405", pos_short=1, open_price_short=3750.0, position_price_short=3750.0)
    pushes, qp = marked(s, owner, quote("rb2405", 4000.0, PreSettlementPrice=3700.0))
    pos = pushes[0]["pos"]["rb2405"]
    assert pos["float_profit_short"] == 500.0 and math.isnan(pos["float_profit_long"])
    assert qp["quote"]["LastPrice"] == 4000.0  # the pushed quote keeps what was delivered


@pytest.mark.parametrize("tick, options, volume, turnover, decs, cls, average", [
    (0.2, "1", 100, 1_234_000.0, 1, "CALL", 1234.0),
    (0.005, 2, 0, 1_234_000.0, 3, "PUT", math.nan),
    (1, "", 100, 0.0, 0, "FUTURE", math.nan),
    (1e-05, None, 100, 1_234_000.0, 0, "FUTURE", 1234.0),
])
def test_completed_quote(make_bt, owner, tick, options, volume, turnover, decs, cls, average):
    infos = {"x1": {"ExchangeID": "CZCE", "VolumeMultiple": 10, "PriceTick": tick, **RATES}}
    s = fed_session(make_bt, owner, infos)
    s._ProductPropertyDict["x1"]["OptionsType"] = options  # read from the table at each quote
    _, qp = marked(s, owner, quote("x1", 10.0, Volume=volume, Turnover=turnover, UpdateTime=""))
    q = qp["quote"]
    assert (q["price_decs"], q["ins_class"]) == (decs, cls)
    assert q["AveragePrice"] == average or (math.isnan(average) and math.isnan(q["AveragePrice"]))
    assert len(q["UpdateTime"]) == 8 and q["UpdateTime"][2] == ":"  # filled with the local time
    assert s._Quote["x1"] is not None and s.TradingDay == "20240305"


def test_empty_update_time_is_of_a_second_that_just_began(make_bt, owner):
    """Fed right after the wall clock's second turns, the filled-in time is of the new second, not
    of the one before (the kernel's coarse clock lags the wall clock by up to a timer tick)."""
    s = fed_session(make_bt, owner)
    for n in range(3):
        before = second_just_began()
        _, qp = marked(s, owner, quote("rb2405", 3720.0 + n, volume=20 + n, UpdateTime=""))
        got = qp["quote"]["UpdateTime"]
        stamp = datetime.datetime.combine(before.date(), datetime.time.fromisoformat(got))
        assert stamp >= before, (n, got)


def test_repeats_and_unsubscribed_quotes_are_dropped(make_bt, owner):
    s = fed_session(make_bt, owner)
    drain(owner.rtn)
    marked(s, owner, quote("rb2405", 3720.0))
    # Only Turnover and UpdateTime differ: a repeat, nothing is pushed.
    s._quote_queue.put(quote("rb2405", 3720.0, Turnover=1.0, UpdateTime="10:00:00"))
    s._UnsubQuote.add("m2405")
    s._quote_queue.put(quote("m2405", 3100.0, day="20240306"))
    s._quote_queue.put(quote("rb2405", 3721.0))
    assert owner.quote.get(timeout=5)["quote"]["LastPrice"] == 3721.0
    assert "m2405" not in s._Quote and s.TradingDay == "20240305"


def test_combination_priced_from_legs_and_pushed_after_a_leg(make_bt, owner):
    s = fed_session(make_bt, owner, INFOS3)
    for q in (quote("rb2405", 3720.0), quote("rb2410", 3650.0),
              quote("SP rb2405&rb2410", 0.0, LowerLimitPrice=-500.0, UpperLimitPrice=500.0)):
        marked(s, owner, q)
    assert s._Quote["SP rb2405&rb2410"]["LastPrice"] == 70.0
    s._quote_queue.put(quote("rb2405", 3730.0, volume=12))
    first, second = owner.quote.get(timeout=5), owner.quote.get(timeout=5)
    assert first["quote"]["InstrumentID"] == "rb2405"
    assert (second["quote"]["InstrumentID"], second["quote"]["LastPrice"]) == ("SP rb2405&rb2410", 80.0)


def test_a_leg_outside_its_limits_keeps_nan_out_of_the_account(make_bt, owner):
    s = fed_session(make_bt, owner, INFOS3)
    hold(s, "SP rb2405&rb2410", pos_long=1, open_price_long=60.0, position_price_long=60.0)
    for q in (quote("rb2405", 3720.0), quote("rb2410", 3650.0)):
        marked(s, owner, q)
    comb = dict(LowerLimitPrice=-500.0, UpperLimitPrice=500.0)
    pushes, _ = marked(s, owner, quote("SP rb2405&rb2410", 0.0, **comb))
    # Long marked at the spread's bid: 3719 - 3651 = 68.
    assert pushes[0]["pos"]["SP rb2405&rb2410"]["float_profit_long"] == 80.0
    assert pushes[1]["account"]["Balance"] == 500080.0
    marked(s, owner, quote("rb2410", 3950.0, volume=13))  # above its upper limit
    assert math.isnan(owner.quote.get(timeout=5)["quote"]["LastPrice"])  # the combination follows
    pushes, qp = marked(s, owner, quote("SP rb2405&rb2410", 0.0, volume=14, **comb))
    assert math.isnan(qp["quote"]["LastPrice"])
    acc = pushes[1]["account"]
    assert acc["Balance"] == 500080.0 and not math.isnan(acc["risk_ratio"])


def test_new_day_rows_and_drawing_points(make_bt, owner):
    s = fed_session(make_bt, owner, draw_line=True)
    drv = s.backtest
    marked(s, owner, quote("rb2405", 3720.0))
    marked(s, owner, quote("m2405", 3100.0))  # same day: no row
    marked(s, owner, quote("m2405", 3101.0, day="20240306"))
    rows = s._result_data
    assert [(r["InstrumentID"], r["TradingDay"]) for r in rows[1:]] == [("rb2405", "20240305"), ("m2405", "20240306")]
    points = [c[2] for c in drv.calls if c[0] == "push_draw_data" and c[2]]
    assert points == [{"current_datetime": rows[1]["ctp_datetime"], "current_balance": 500000.0,
                       "pre_balance": 500000.0, "current_risk_ratio": 0.0},
                      {"current_datetime": rows[2]["ctp_datetime"], "current_balance": 500000.0,
                       "pre_balance": 500000.0, "current_risk_ratio": 0.0}]
    assert ("push_draw_data", (None, None, None, None), {}) in drv.calls  # the replay's end marker


def test_a_failing_quote_stops_the_session_and_the_replay(make_bt, owner):
    s = fed_session(make_bt, owner)
    s._quote_queue.put(quote("zz9999", 1.0))  # not in the instrument table
    assert owner.exc.get(timeout=5) == "exception"
    assert wait_until(lambda: not s.newquote.is_alive() and not s.testquote.is_alive(), 5)
