"""The trader's tick worker: filters, completion into a QuoteDict, the quote book, combination
prices, quote pushes, forwarding, the account re-query and the worker's end."""
import datetime
import math
import queue
import sys
import threading
import time

import pytest

from tarvesk import weftchannel as wc
from tarvesk.libs import vantrel

from helpers import SlowReader, drain, log_text, second_just_began, wait_for
from quote_kit import TRADING_DAY, position, tick
from session_kit import quiet, wait_until


def test_first_tick_becomes_the_book_entry_and_is_completed(desk):
    t = tick("rb2505", last=3300.0, lower=3036.0, upper=3564.0, volume=5, Turnover=165000.0)
    keys_before = list(t)
    desk.feed(t)
    push = desk.quote_push()
    q = push["quote"]
    assert push["return"] is True
    entry = desk.s._Quote["rb2505"]
    assert entry is t  # the received dict itself, completed in place
    assert q == entry and q is not entry
    assert q["ExchangeID"] == "SHFE" and q["ExchangeInstID"] == "rb2505"
    assert q["price_decs"] == 1 and q["ins_class"] == "FUTURE"
    assert q["AveragePrice"] == 165000.0 / 5 / 10
    assert q["TradingDay"] == TRADING_DAY
    assert q["ActionDay"] == datetime.date.today().strftime("%Y%m%d")
    assert q["UpdateTime"] == "09:00:01"
    assert list(q) == keys_before + ["price_decs", "ins_class"]


@pytest.mark.parametrize("iid, turnover, volume, expected", [
    ("SR505", 600.0, 10, 60.0),           # CZCE: turnover / volume
    ("rb2505", 600.0, 10, 6.0),           # elsewhere also divided by the multiplier
    ("rb2505", 600.0, 0, math.nan),
    ("rb2505", 0.0, 10, math.nan),
])
def test_average_price(desk, iid, turnover, volume, expected):
    desk.feed(tick(iid, volume=volume, Turnover=turnover))
    got = desk.quote_push()["quote"]["AveragePrice"]
    assert (math.isnan(got) and math.isnan(expected)) or got == expected


@pytest.mark.parametrize("iid, price_tick, decs, cls", [
    ("IF2503", 0.2, 1, "FUTURE"),
    ("cu2503", 0.05, 2, "FUTURE"),
    ("rb2505", 1.0, 1, "FUTURE"),
    ("rb2505", 0.0001, 4, "FUTURE"),
    ("rb2505", 1e-05, 0, "FUTURE"),
    ("rb2505", 5, 0, "FUTURE"),
    ("m2505-C-3000", 0.5, 1, "CALL"),
    ("m2505-P-3000", 0.5, 1, "PUT"),       # options type given as the number 2
])
def test_price_decimals_and_class(desk, iid, price_tick, decs, cls):
    desk.s._ProductPropertyDict[iid]["PriceTick"] = price_tick
    desk.feed(tick(iid))
    q = desk.quote_push()["quote"]
    assert (q["price_decs"], q["ins_class"]) == (decs, cls)


def test_combination_takes_leg1_tick_and_class_comb(desk):
    desk.s._ProductPropertyDict["m2505"]["PriceTick"] = 0.05
    desk.feed(tick("SP m2505&m2509", last=-30.0, lower=-300.0, upper=300.0))
    q = desk.quote_push()["quote"]
    assert (q["price_decs"], q["ins_class"], q["LastPrice"]) == (2, "COMB", -30.0)


def test_empty_update_time_becomes_local_time(desk):
    before = datetime.datetime.now().replace(microsecond=0)
    desk.feed(tick("rb2505", UpdateTime=""))
    got = desk.quote_push()["quote"]["UpdateTime"]
    after = datetime.datetime.now()
    stamp = datetime.datetime.combine(before.date(), datetime.time.fromisoformat(got))
    assert before <= stamp <= after


def test_empty_update_time_is_of_a_second_that_just_began(desk):
    """Fed right after the wall clock's second turns, the stamp is of the new second: the kernel's
    coarse clock lags the wall clock by up to a timer tick, and a stamp read from it names the
    second before."""
    for n in range(3):
        before = second_just_began()
        desk.feed(tick("rb2505", volume=n + 1, UpdateTime=""))
        got = desk.quote_push()["quote"]["UpdateTime"]
        stamp = datetime.datetime.combine(before.date(), datetime.time.fromisoformat(got))
        assert stamp >= before, (n, got)


def test_empty_levels_with_nan_prices_count_as_equal(desk):
    empty = dict(BidVolume5=0, BidPrice5=math.nan, AskVolume5=0, AskPrice5=math.nan)
    desk.feed(tick("IF2503", UpdateTime="A", **empty))
    desk.feed(tick("IF2503", UpdateTime="B", **empty))                  # repeat
    desk.feed(tick("IF2503", UpdateTime="C", **dict(empty, BidPrice3=50.0)))   # a price moved
    desk.feed(tick("cu2503", UpdateTime="D"))
    got = [desk.quote_push()["quote"]["UpdateTime"] for _ in range(3)]
    assert got == ["A", "C", "D"]
    assert desk.s._Quote["IF2503"]["BidPrice3"] == 50.0


def test_filter_sequence(desk):
    desk.feed(tick("rb2505", UpdateTime="A"))
    desk.feed(tick("rb2505", UpdateTime="B", LastPrice=1.0))   # repeat: only LastPrice differs
    desk.feed(tick("rb2505", UpdateTime="C", AskVolume4=99))   # a level volume changed
    desk.feed(tick("rb2505", UpdateTime="D", AskVolume4=99))   # repeat of C
    desk.feed(tick("rb2505", UpdateTime="E", AskVolume4=99, Volume=11))
    desk.s._UnsubQuote.add("cu2503")
    desk.feed(tick("cu2503", UpdateTime="F"))
    desk.feed(tick("IF2503", UpdateTime="G"))
    pushed = []
    while len(pushed) < 4:
        pushed.append(desk.quote_push()["quote"]["UpdateTime"])
    assert pushed == ["A", "C", "E", "G"]
    assert "cu2503" not in desk.s._Quote


def test_entry_updated_in_place_keeps_its_own_keys(desk):
    desk.feed(tick("rb2505"))
    desk.quote_push()
    entry = desk.s._Quote["rb2505"]
    entry["mine"] = 1
    desk.feed(tick("rb2505", Volume=20))
    desk.quote_push()
    assert desk.s._Quote["rb2505"] is entry
    assert entry["Volume"] == 20 and entry["mine"] == 1


# Values that equal the entry's under == but are not the same value: each must reach the entry.
LOOKALIKES = {"PreSettlementPrice": -0.0, "UpdateMillisec": True, "BidVolume5": 5.0,
              "AskPrice5": math.nan, "UpperLimitPrice": 110, "UpdateTime": "".join("09:00:01")}


def entry_after(desk, ticks_before, **kw):
    """The book entry after `ticks_before` ticks: made from the first, and from the second on also
    written by the worker, which then knows what the entry holds."""
    for n in range(ticks_before):
        desk.feed(tick("rb2505", volume=10 + n, PreSettlementPrice=0.0, UpdateMillisec=1,
                       BidVolume5=5, AskPrice5=float("nan"), **kw))
        desk.quote_push()
    return desk.s._Quote["rb2505"]


@pytest.mark.parametrize("ticks_before", [1, 2])
@pytest.mark.parametrize("shape", ["same order", "other order", "fewer keys", "a list in both"])
def test_entry_takes_every_value_of_a_later_tick(desk, ticks_before, shape):
    listed = shape == "a list in both"
    entry = entry_after(desk, ticks_before, **({"levels": [1, 2]} if listed else {}))
    later = tick("rb2505", volume=20, Turnover=4000.0, **LOOKALIKES,
                 **({"levels": [1, 2]} if listed else {}))
    if shape == "other order":
        later = dict(reversed(later.items()))
    elif shape == "fewer keys":
        del later["AveragePrice"]  # the worker puts it back; the entry's own key stays
        entry["mine"] = 1
    desk.feed(later)
    q = desk.quote_push()["quote"]
    assert desk.s._Quote["rb2505"] is entry
    assert all(q[k] == entry[k] or (q[k] != q[k] and entry[k] != entry[k]) for k in q)
    for k, v in LOOKALIKES.items():
        assert type(entry[k]) is type(v) and repr(entry[k]) == repr(v), k
    assert entry["Volume"] == 20 and entry["Turnover"] == 4000.0
    assert entry.get("mine") == (1 if shape == "fewer keys" else None)
    if listed:
        assert entry["levels"] is later["levels"]  # a container is the tick's own, never kept
        assert q["levels"] == [1, 2] and q["levels"] is not later["levels"]  # the owner's a copy


@pytest.mark.parametrize("ticks_before", [1, 2])
def test_entry_keeps_its_own_object_of_a_value_the_tick_repeats(desk, ticks_before):
    entry = entry_after(desk, ticks_before)
    kept = {k: entry[k] for k in ("LowerLimitPrice", "BidPrice3", "UpdateTime")}
    later = tick("rb2505", volume=20, PreSettlementPrice=0.0, UpdateMillisec=1, BidVolume5=5,
                 AskPrice5=float("nan"))
    # Equal values in objects of their own, as every tick of the market-data session brings them.
    later.update({k: float(repr(v)) if type(v) is float else "".join(v) for k, v in kept.items()})
    assert not any(later[k] is v for k, v in kept.items())
    desk.feed(later)
    desk.quote_push()
    assert entry["Volume"] == 20
    if vantrel._fast_paths:
        assert all(entry[k] is kept[k] for k in kept)
    else:  # the generic twin updates the entry as dict.update does: the tick's equal objects
        assert all(entry[k] == kept[k] and entry[k] is later[k] for k in kept)


def overwrite_last_price(entry):
    entry["LastPrice"] = 5.0


def move_last_price_to_the_end(entry):
    entry["LastPrice"] = entry.pop("LastPrice") - 95.0


def rebuild_with_last_price_as_int(entry):
    saved = dict(entry, LastPrice=5)
    entry.clear()
    entry.update(saved)


@pytest.mark.parametrize("change", [overwrite_last_price, move_last_price_to_the_end,
                                    rebuild_with_last_price_as_int])
def test_entry_changed_by_someone_else_takes_the_next_tick_whole(desk, change):
    """The worker remembers what it wrote into an entry; a change made by anyone else in between
    must not leave a value of the next tick out because it repeats the remembered one."""
    desk.feed(tick("rb2505", last=100.0))
    desk.quote_push()
    desk.feed(tick("rb2505", last=100.0, volume=11))  # the worker's own write, remembered
    desk.quote_push()
    entry = desk.s._Quote["rb2505"]
    with desk.s.data_lock:
        change(entry)
    desk.feed(tick("rb2505", last=100.0, volume=12))
    q = desk.quote_push()["quote"]
    assert type(entry["LastPrice"]) is float and entry["LastPrice"] == 100.0
    assert q["LastPrice"] == 100.0 and entry["Volume"] == 12
    assert {k: v for k, v in entry.items() if v == v} == {k: v for k, v in q.items() if v == v}


def test_forwarded_to_every_market_channel_as_copies_of_the_book_entry(desk):
    desk.feed(tick("rb2505"))
    q = desk.quote_push()["quote"]
    for ch in desk.market:
        got = ch.get(timeout=5)
        assert got == q and got is not desk.s._Quote["rb2505"]
    assert all(ch.empty() for ch in desk.market)   # one item each


def test_later_tick_forwarded_as_its_own_dict_then_as_copies(desk):
    desk.feed(tick("rb2505"))
    desk.quote_push()
    first = [ch.get(timeout=5) for ch in desk.market]
    later = tick("rb2505", volume=20)
    desk.feed(later)
    q = desk.quote_push()["quote"]
    entry = desk.s._Quote["rb2505"]
    got = [ch.get(timeout=5) for ch in desk.market]
    # The first channel takes the tick's own dict, which the book does not hold; the second a copy.
    assert got[0] is later and got[0] is not entry
    assert got[1] == q and got[1] is not later and got[1] is not entry
    assert got[0] == q and q is not later
    # Nothing the worker does afterwards reaches what the owner was given.
    desk.settle()
    assert later == q and first[0]["Volume"] == first[1]["Volume"] == 10


def test_no_rtn_queue_means_no_quote_push(desk_factory):
    notify = {"quote_queue": __import__("tarvesk").weftchannel.ThreadChan()}
    d = desk_factory(notify=notify)
    d.feed(tick("rb2505"))
    assert d.market[0].get(timeout=5)["InstrumentID"] == "rb2505"
    assert notify["quote_queue"].empty()


LEG_LIMITS = dict(lower=2900.0, upper=3100.0)


@pytest.mark.parametrize("leg1_last, leg2_last, expected", [
    (3000.0, 3020.0, -20.0),
    (3100.0, 2900.0, 200.0),           # limits are inclusive
    (math.nan, 3020.0, math.nan),
    (3100.5, 3020.0, math.nan),        # leg 1 above its upper limit
    (3000.0, 2899.0, math.nan),        # leg 2 below its lower limit
])
def test_combination_last_price_from_its_legs(desk, leg1_last, leg2_last, expected):
    desk.feed(tick("m2505", last=leg1_last, **LEG_LIMITS),
              tick("m2509", last=leg2_last, **LEG_LIMITS),
              tick("SP m2505&m2509", last=-1.0, lower=-200.0, upper=200.0))
    quotes = [desk.quote_push()["quote"] for _ in range(3)]
    got = quotes[2]["LastPrice"]
    assert (math.isnan(got) and math.isnan(expected)) or got == expected


def test_combination_with_a_leg_missing_keeps_its_price(desk):
    desk.feed(tick("m2505", last=3000.0, **LEG_LIMITS),
              tick("SP m2505&m2509", last=-7.0, lower=-200.0, upper=200.0))
    quotes = [desk.quote_push()["quote"] for _ in range(2)]
    assert quotes[1]["LastPrice"] == -7.0


def test_leg_tick_reprices_and_pushes_the_combination(desk):
    desk.s._ProductPropertyDict["SP m2509&rb2505"] = dict(
        desk.s._ProductPropertyDict["SP m2505&m2509"], InstrumentID="SP m2509&rb2505")
    desk.feed(tick("m2505", last=3000.0, **LEG_LIMITS),
              tick("m2509", last=3010.0, **LEG_LIMITS),
              tick("SP m2505&m2509", last=0.0, lower=-200.0, upper=200.0),
              tick("rb2505", last=3050.0, **LEG_LIMITS),
              tick("SP m2509&rb2505", last=0.0, lower=-200.0, upper=200.0))
    for _ in range(5):
        desk.quote_push()
    # m2509 is leg 2 of the first combination and leg 1 of the second: both are repriced.
    desk.feed(tick("m2509", last=3020.0, volume=99, **LEG_LIMITS))
    got = [desk.quote_push()["quote"] for _ in range(3)]
    assert [q["InstrumentID"] for q in got] == ["m2509", "SP m2505&m2509", "SP m2509&rb2505"]
    assert got[1]["LastPrice"] == -20.0 and got[2]["LastPrice"] == -30.0
    assert desk.s._Quote["SP m2505&m2509"]["LastPrice"] == -20.0


def test_unsubscribed_combination_is_no_longer_priced(desk):
    desk.feed(tick("m2505", last=3000.0, **LEG_LIMITS),
              tick("m2509", last=3010.0, **LEG_LIMITS),
              tick("SP m2505&m2509", last=0.0, lower=-200.0, upper=200.0))
    for _ in range(3):
        desk.quote_push()
    del desk.s._Quote["SP m2505&m2509"]   # as the command worker's unsubscribe does
    desk.feed(tick("m2505", last=3005.0, volume=50, **LEG_LIMITS))
    assert desk.quote_push()["quote"]["InstrumentID"] == "m2505"
    desk.settle()
    assert "SP m2505&m2509" not in desk.s._Quote


def test_account_query_at_most_once_a_requery_period(desk_factory):
    # three seconds instead of ten; the login poll is shortened so the period starts at the login
    cls = type("FastRequery", (quiet(),), {"_account_requery": 3.0, "_login_poll": 0.05})
    desk = desk_factory(cls=cls)
    desk.feed(tick("rb2505"))
    desk.quote_push()
    queued = desk.s._sendReqQryqueue
    assert queued.empty()
    # Ticks until the period has passed for the worker: its timer starts when it sees the login,
    # which a busy machine may make late.
    volumes = iter(range(99, 100000))

    def tick_and_look():
        desk.feed(tick("rb2505", Volume=next(volumes)))
        desk.quote_push()
        return not queued.empty()

    assert wait_until(tick_and_look, 20)
    req = queued.get_nowait()
    record = req[-1]
    assert record["reqfuncname"] == "ReqQryTradingAccount"
    assert record["no_back"] is True and record["no_log"] is True
    desk.feed(tick("rb2505", Volume=100000))
    desk.quote_push()
    time.sleep(0.2)
    assert queued.empty()   # the next one waits another period


@pytest.mark.parametrize("state", ["waiting", "logged_in", "logged_out"])
def test_stop_sentinel_ends_the_worker(desk_factory, state):
    d = desk_factory(logged_in=state != "waiting")
    if state == "logged_out":
        d.feed(tick("rb2505"))
        d.quote_push()
        d.s._is_login = False
        d.feed(tick("rb2505", Volume=77))
    d.feed("exception")
    assert wait_until(lambda: not d.s.newquote.is_alive(), 5)
    if state == "logged_out":
        assert d.s._Quote["rb2505"]["Volume"] != 77   # discarded while logged out


def test_ticks_before_login_are_handled_in_order(desk_factory):
    d = desk_factory(logged_in=False)
    ticks = [tick("rb2505", volume=v, UpdateTime="09:00:%02d" % v) for v in range(1, 8)]
    d.feed(*ticks[:4])
    time.sleep(1.5)          # the worker holds them during the login wait
    d.feed(*ticks[4:])
    assert "rb2505" not in d.s._Quote
    d.s._is_login = True
    got = [d.quote_push()["quote"]["Volume"] for _ in range(7)]
    assert got == list(range(1, 8))
    assert d.s._Quote["rb2505"]["Volume"] == 7   # the newest tick is the one kept


@pytest.mark.parametrize("bad_id", ["xx9999", "SP zz01&m2509", "SP a&b&c"])
def test_tick_the_session_cannot_place_is_logged_and_skipped(desk, bad_id, capsys):
    desk.s._ProductPropertyDict.setdefault("SP a&b&c", dict(desk.s._ProductPropertyDict["rb2505"]))
    desk.s._ProductPropertyDict.setdefault("SP zz01&m2509",
                                           dict(desk.s._ProductPropertyDict["rb2505"]))
    desk.feed(tick(bad_id), tick(bad_id, Volume=50), tick("rb2505"))
    assert desk.quote_push()["quote"]["InstrumentID"] == "rb2505"
    assert desk.s.newquote.is_alive()
    assert bad_id not in desk.s._Quote
    out = capsys.readouterr().out
    assert out.count("行情合约" + bad_id) == 1 and "行情已跳过" in out


def set_trading_day_often(s):
    def set_day(day):
        s.TradingDay = day
    for n in range(300):  # often enough for the interpreter to specialise the store
        set_day(f"2025{n:04d}")


def replace_instance_dict(s):
    s.__dict__ = dict(s.__dict__, TradingDay="20250301")


def computed_trading_day(s):
    days = iter(range(100))
    type(s).TradingDay = property(lambda self: f"day{next(days)}")


# Changes to the session's attributes between two ticks, and what the second tick's quote shows.
ATTRIBUTE_CHANGES = {
    "the quote book replaced": (lambda s: setattr(s, "_Quote", {}), "book"),
    "the trading day set in a loop": (set_trading_day_often, "20250299"),
    "the trading day removed": (lambda s: delattr(s, "TradingDay"), None),
    "the session's attribute dict replaced": (replace_instance_dict, "20250301"),
    "the instrument table replaced": (
        lambda s: setattr(s, "_ProductPropertyDict", {
            k: dict(v, ExchangeID="INE") for k, v in s._ProductPropertyDict.items()}), "INE"),
    "a class property over an attribute": (computed_trading_day, "day"),
}


@pytest.mark.parametrize("change", list(ATTRIBUTE_CHANGES), ids=list(ATTRIBUTE_CHANGES))
def test_each_tick_sees_the_session_attributes_as_they_are(desk, change):
    act, expected = ATTRIBUTE_CHANGES[change]
    desk.feed(tick("rb2505"))
    desk.quote_push()
    with desk.s.data_lock:
        act(desk.s)
    later = tick("rb2505", volume=20)
    desk.feed(later)
    q = desk.quote_push()["quote"]
    if expected == "book":
        assert desk.s._Quote == {"rb2505": later} and desk.s._Quote["rb2505"] is later
    elif expected == "INE":
        assert q["ExchangeID"] == "INE"
    elif expected == "day":  # computed on every read
        desk.feed(tick("rb2505", volume=30))
        q2 = desk.quote_push()["quote"]
        assert q["TradingDay"].startswith("day") and q2["TradingDay"] != q["TradingDay"]
    else:
        assert q["TradingDay"] == expected


# Changes to instrument table entries between two ticks, and the completed fields they bring.
ENTRY_CHANGES = {
    "the exchange": ("rb2505", "rb2505", dict(ExchangeID="INE"), {"ExchangeID": "INE"}),
    "the exchange's own id": ("rb2505", "rb2505", dict(ExchangeInstID="RB2505"),
                              {"ExchangeInstID": "RB2505"}),
    "the price tick": ("rb2505", "rb2505", dict(PriceTick=0.05), {"price_decs": 2}),
    "an option now": ("rb2505", "rb2505", dict(OptionsType=2), {"ins_class": "PUT"}),
    "the multiplier": ("rb2505", "rb2505", dict(VolumeMultiple=20),
                       {"AveragePrice": 20 * 100.0 * 10 / 20 / 20}),
    "a combination's first leg": ("SP m2505&m2509", "m2505", dict(PriceTick=0.5, VolumeMultiple=5),
                                  {"price_decs": 1, "AveragePrice": 20 * 100.0 * 10 / 20 / 5}),
}


@pytest.mark.parametrize("replace", [False, True], ids=["in place", "replaced"])
@pytest.mark.parametrize("change", list(ENTRY_CHANGES), ids=list(ENTRY_CHANGES))
def test_each_tick_is_completed_from_the_table_as_it_is(desk, change, replace):
    iid, changed, fields, expected = ENTRY_CHANGES[change]
    table = desk.s._ProductPropertyDict
    desk.feed(tick(iid))
    before = desk.quote_push()["quote"]
    with desk.s.data_lock:
        if replace:
            table[changed] = dict(table[changed], **fields)
        else:
            table[changed].update(fields)
    desk.feed(tick(iid, volume=20, Turnover=20 * 100.0 * 10))
    q = desk.quote_push()["quote"]
    assert {k: q[k] for k in expected} == expected
    assert {k: before[k] for k in expected} != expected


def test_channels_of_a_threadchan_subclass_are_used_through_their_own_methods(desk_factory):
    class Counting(wc.ThreadChan):
        def __init__(self):
            super().__init__()
            self.calls = []

        def put(self, item, timeout=None):
            self.calls.append("put")
            super().put(item, timeout)

        def get(self, timeout=None):
            self.calls.append("get")
            return super().get(timeout)

    notify = {"rtn_queue": Counting(), "quote_queue": Counting()}
    quotes = Counting()
    d = desk_factory(notify=notify, quote_queue=quotes)
    d.s._Position["rb2505"] = position(pos_long=1, open_long=100.0)
    d.feed(tick("rb2505", last=101.0))
    assert d.quote_push()["quote"]["InstrumentID"] == "rb2505"
    assert "pos" in d.rtn_push() and "account" in d.rtn_push()
    # The owner's gets above are counted too.
    assert notify["quote_queue"].calls.count("put") == 1
    assert notify["rtn_queue"].calls.count("put") == 2
    assert "get" in quotes.calls   # the worker took the tick through the subclass's get


# where the owner's slow channel is: Notify["quote_queue"], or an item of MarketDataqueue
@pytest.mark.parametrize("where", ["Notify['quote_queue']", "MarketDataqueue"])
def test_a_slowly_read_quote_channel_leaves_the_quote_book_at_the_fronts_pace(desk_factory, where):
    slow = queue.Queue(maxsize=5)
    on_notify = where.startswith("Notify")
    notify = {"rtn_queue": wc.ThreadChan(), "quote_queue": slow if on_notify else wc.ThreadChan()}
    exc = wc.ThreadChan()
    desk = desk_factory(notify=notify, market=[wc.ThreadChan() if on_notify else slow],
                        VTexception_queue=exc)
    # The owner reads five quotes a second; a burst of 200 ticks comes at once.
    reader = SlowReader(slow, gap=0.2)
    try:
        desk.feed(*(tick("rb2505", last=100.0 + n % 7, volume=10 + n) for n in range(200)))
        # get_quote, the order checks and the position marks read the book: it holds the last
        # tick once the worker has taken it, whatever the reader does. (Before the first tick,
        # get_quote would ask the front, which this one never answers.)
        wait_for(lambda: "rb2505" in desk.s._Quote, 10, what="the first tick in the quote book")
        wait_for(lambda: (desk.s.get_quote({"InstrumentID": "rb2505"}) or {}).get("Volume") == 209,
                 10, what="the last tick in the quote book")
    finally:
        reader.stop()
    # The quotes the reader had no room for in their time were lost, and told.
    said = f"推送通道{where}已满"
    told = []
    wait_for(lambda: told.extend(drain(exc)) or any(isinstance(t, str) and said in t for t in told),
             10, what="the loss told")
    assert said in log_text(desk.s)


class Broken:
    """An owner's channel whose put fails."""

    def put(self, item):
        raise RuntimeError("the owner's quote channel is broken")


class LoginReadyWhileTold:
    """sys.stderr while a loss is told there (its first words go out on stderr): LoginReady is made
    then, on another thread, and the owner's ans_queue may take it meanwhile."""

    def __init__(self, real, session, ans):
        self.real, self.session, self.ans, self.maker = real, session, ans, None

    def write(self, text):
        if self.maker is None and "推送通道Notify['quote_queue']" in text:
            self.maker = threading.Thread(target=self.session.ReqBack, args=(True, False),
                                          daemon=True)
            self.maker.start()
            wait_until(lambda: not self.ans.empty(), 2)
        return self.real.write(text)

    def flush(self):
        self.real.flush()


def test_a_loss_by_the_tick_worker_before_the_first_login_ready_is_told_ahead_of_it(
        desk_factory, monkeypatch):
    ans = wc.ThreadChan()
    desk = desk_factory(notify={"ans_queue": ans, "rtn_queue": wc.ThreadChan(),
                                "quote_queue": Broken()})
    telling = LoginReadyWhileTold(sys.stderr, desk.s, ans)
    monkeypatch.setattr(sys, "stderr", telling)
    # The session is logged in and has not pushed LoginReady yet: the owner waits on ans_queue.
    desk.feed(tick("rb2505"))
    before = []
    while (got := ans.get(timeout=10)) is not True:
        before.append(got)
    assert telling.maker is not None
    errors = [b["error"] for b in before if isinstance(b, dict) and "error" in b]
    said = "推送通道Notify['quote_queue']的put出错:RuntimeError"
    assert len(errors) == 1 and said in errors[0], before
