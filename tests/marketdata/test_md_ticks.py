"""Tick intake: the TickDict, the change filter, the clearing of prices without volume, the cache."""
from __future__ import annotations

import pytest

from md_helpers import drain, get, is_nan, make_md, md, subscribe  # noqa: F401

CLEARED = ["LastPrice", "AveragePrice", "OpenPrice", "ClosePrice", "HighestPrice", "LowestPrice", "Turnover"]
LEVEL_PRICES = [f"{s}Price{i}" for i in range(1, 6) for s in ("Bid", "Ask")]


def record(instrument="zz001", **fields):
    """A depth-market-data record of the session's binding, with a full five-level book."""
    from tarvesk.libs import vantrel

    values = dict(InstrumentID=instrument, Volume=10, LastPrice=100.0, AveragePrice=1000.0, OpenPrice=99.0,
                  ClosePrice=0.0, HighestPrice=101.0, LowestPrice=98.0, Turnover=10000.0,
                  OpenInterest=500.0, UpdateTime="09:00:00")
    for i in range(1, 6):
        values.update({f"AskPrice{i}": 100.0 + i, f"AskVolume{i}": 7, f"BidPrice{i}": 100.0 - i,
                       f"BidVolume{i}": 7})
    values.update(fields)
    rec = vantrel.mdapi.CThostFtdcDepthMarketDataField()
    for k, v in values.items():
        setattr(rec, k, v)
    return rec


def test_tick_dict_holds_every_field_in_name_order(md):
    md.OnRtnDepthMarketData(record(LastPrice=100.5))
    d = get(md._quote_queue)
    rec = record()
    fields = sorted(n for n in dir(rec) if n[:1].isupper())
    assert list(d) == fields
    assert d["InstrumentID"] == "zz001" and d["LastPrice"] == 100.5 and d["Volume"] == 10
    assert md._Quote["zz001"] is d  # cached and published dict are one object


def test_first_tick_with_no_volume_is_published_with_prices_cleared(md):
    zero = {f"{s}Volume{i}": 0 for s in ("Ask", "Bid") for i in range(1, 6)}
    md.OnRtnDepthMarketData(record(Volume=0, **zero))
    d = get(md._quote_queue)
    assert all(is_nan(d[k]) for k in CLEARED + LEVEL_PRICES)
    assert d["Volume"] == 0 and d["UpperLimitPrice"] == 0.0


# (change to the second update, published?)
FILTER_CASES = [
    ({}, False),
    ({"LastPrice": 100.5}, False),
    ({"OpenInterest": 501.0}, False),
    ({"UpdateTime": "09:00:01"}, False),
    ({"Volume": 11}, True),
    ({"AskPrice1": 100.5}, True),  # AskVolume1 stays at 7
    ({"BidPrice3": 97.5}, True),
    ({"BidVolume5": 8}, True),  # the bid side is tested after all five ask levels
    ({"AskVolume1": 0}, True),
]


@pytest.mark.parametrize("change,published", FILTER_CASES)
def test_change_filter(md, change, published):
    md.OnRtnDepthMarketData(record())
    first = get(md._quote_queue)
    md.OnRtnDepthMarketData(record(**change))
    out = drain(md._quote_queue)
    if published:
        assert len(out) == 1 and md._Quote["zz001"] is out[0]
        for k, v in change.items():
            assert out[0][k] == v
    else:
        assert out == [] and md._Quote["zz001"] is first


def test_price_change_without_volume_is_dropped(md):
    md.OnRtnDepthMarketData(record(AskVolume1=0))
    first = get(md._quote_queue)
    assert is_nan(first["AskPrice1"])
    md.OnRtnDepthMarketData(record(AskVolume1=0, AskPrice1=150.0))
    assert drain(md._quote_queue) == [] and md._Quote["zz001"] is first


def test_ask_volume_to_zero_clears_its_price_in_cache_and_channel(md):
    md.OnRtnDepthMarketData(record(AskVolume1=5))
    get(md._quote_queue)
    md.OnRtnDepthMarketData(record(AskVolume1=0))
    d = get(md._quote_queue)
    assert is_nan(d["AskPrice1"]) and is_nan(md._Quote["zz001"]["AskPrice1"])
    assert d["AskPrice2"] == 102.0


def test_unsubscribed_instrument_is_neither_cached_nor_published(md):
    md._UnsubQuote.add("zz001")
    md.OnRtnDepthMarketData(record())
    assert "zz001" not in md._Quote and drain(md._quote_queue) == []


def test_without_quote_channel_ticks_are_filtered_and_cached(make_md):
    md = make_md(quote_queue=None)
    assert get(md._Notify["ans_queue"]) is True
    md.OnRtnDepthMarketData(record(Volume=0))
    cached = md._Quote["zz001"]
    assert is_nan(cached["LastPrice"])
    md.OnRtnDepthMarketData(record(Volume=0, LastPrice=1.0))
    assert md._Quote["zz001"] is cached


@pytest.mark.parametrize("volume,cleared", [(0, True), (0.0, True), (1, False)])
def test_volume_zero(md, volume, cleared):
    quote = {"Volume": volume, "LastPrice": 5.0, "Turnover": 9.0}
    for i in range(1, 6):
        quote.update({f"BidVolume{i}": i % 2, f"AskVolume{i}": 0.0, f"BidPrice{i}": 1.0, f"AskPrice{i}": 2.0})
    out = md._volume_zero(quote)
    assert out is quote
    if cleared:  # keys that were missing are added as NaN
        assert all(is_nan(quote[k]) for k in CLEARED)
    else:
        assert quote["LastPrice"] == 5.0 and quote["Turnover"] == 9.0 and "OpenPrice" not in quote
    assert [is_nan(quote[f"BidPrice{i}"]) for i in range(1, 6)] == [False, True, False, True, False]
    assert all(is_nan(quote[f"AskPrice{i}"]) for i in range(1, 6))
    assert quote["Volume"] == volume and quote["BidVolume2"] == 0


def test_volume_zero_needs_the_volumes(md):
    with pytest.raises(KeyError):
        md._volume_zero({"LastPrice": 1.0})


def test_ticks_from_the_front(md, sim):
    """First tick, an unchanged tick, a change in one bid level only, and the volume back to zero."""
    subscribe(md, "rb2505")
    first = get(md._quote_queue)  # the front's snapshot of a new subscription
    assert first["InstrumentID"] == "rb2505"
    book = {f"{s}Volume{i}": 3 for s in ("Ask", "Bid") for i in range(1, 6)}
    sim.push_tick(InstrumentID="rb2505", Volume=20, LastPrice=3310.0, BidPrice2=3297.0, **book)
    assert get(md._quote_queue)["Volume"] == 20
    sim.push_tick(InstrumentID="rb2505", LastPrice=3311.0)  # nothing the filter looks at
    sim.push_tick(InstrumentID="rb2505", BidPrice2=3296.0)  # one bid level only
    d = get(md._quote_queue)
    assert d["BidPrice2"] == 3296.0 and d["LastPrice"] == 3311.0
    sim.push_tick(InstrumentID="rb2505", Volume=0)
    d = get(md._quote_queue)
    assert d["Volume"] == 0 and all(is_nan(d[k]) for k in CLEARED)
    assert not is_nan(d["BidPrice1"]) and md._Quote["rb2505"] is d
    assert drain(md._quote_queue) == []


def test_ticks_reach_a_process_channel(make_md, sim):
    from tarvesk.weftchannel import ProcessChan

    md = make_md(quote_queue=ProcessChan())
    assert get(md._Notify["ans_queue"]) is True
    subscribe(md, "IF2503")
    assert md._quote_queue.get(timeout=5)["InstrumentID"] == "IF2503"
    sim.push_tick(InstrumentID="IF2503", Volume=7, BidVolume1=2, BidPrice1=3900.0)
    d = md._quote_queue.get(timeout=5)
    assert d["Volume"] == 7 and d["BidPrice1"] == 3900.0


def shifted(d, drop):
    """The dict without one key: every later key sits one place earlier than in a record's dict."""
    return {k: v for k, v in d.items() if k != drop}


@pytest.mark.parametrize("reorder", [lambda d: dict(reversed(list(d.items()))), lambda d: shifted(d, "ActionDay"),
                                     lambda d: shifted(d, "AveragePrice")], ids=["reversed", "shifted", "shifted-mid"])
def test_filter_reads_a_cached_entry_in_another_key_order(md, reorder):
    """The intake has learnt where a record's fields sit; an entry laid out otherwise is read by name."""
    md.OnRtnDepthMarketData(record())
    first = get(md._quote_queue)
    md._Quote["zz001"] = reorder(first)
    md.OnRtnDepthMarketData(record())
    assert drain(md._quote_queue) == []
    md.OnRtnDepthMarketData(record(BidVolume4=9))
    (d,) = drain(md._quote_queue)
    assert d["BidVolume4"] == 9 and md._Quote["zz001"] is d


@pytest.mark.parametrize("reorder", [lambda d: dict(reversed(list(d.items()))), lambda d: shifted(d, "AskPrice1"),
                                     lambda d: shifted(d, "ActionDay")], ids=["reversed", "shifted", "first-dropped"])
def test_volume_zero_reads_any_key_order_after_ticks(md, reorder):
    md.OnRtnDepthMarketData(record())  # the intake has seen a record's layout
    get(md._quote_queue)
    quote = reorder(record(Volume=0, AskVolume2=0, BidVolume5=0)._asdict())
    assert md._volume_zero(quote) is quote
    assert all(is_nan(quote[k]) for k in CLEARED)
    assert [k for k in LEVEL_PRICES if k in quote and is_nan(quote[k])] == ["AskPrice2", "BidPrice5"]
    assert quote["BidPrice1"] == 99.0 and quote["AskVolume2"] == 0


class _Tick(dict):
    """A tick dict of another kind: read and written through its own methods."""

    def __getitem__(self, key):
        return dict.__getitem__(self, key)

    def __setitem__(self, key, value):
        dict.__setitem__(self, key, value)


class _Book(_Tick):
    pass


class _Float(float):
    pass


class _Int(int):
    pass


class _OtherRecord:
    """A record of another binding, whose `_asdict()` gives a _Tick, its numbers of subclasses when asked."""

    def __init__(self, fields, numbers):
        self.fields, self.numbers = fields, numbers

    def _asdict(self):
        kinds = {float: _Float, int: _Int} if self.numbers else {}
        return _Tick((k, kinds.get(type(v), lambda x: x)(v)) for k, v in self.fields.items())


# Each tick as a change to the first, and whether the intake publishes it.
TICK_SEQUENCE = [
    ({}, True),
    ({}, False),
    ({"LastPrice": 100.5}, False),
    ({"BidVolume5": 8}, True),
    ({"BidVolume5": 8, "AskVolume1": 0, "AskPrice1": 150.0}, True),
    ({"BidVolume5": 8, "AskVolume1": 0, "AskPrice1": 160.0}, False),
    ({"BidVolume5": 8, "AskVolume1": 0, "Volume": 0}, True),
]


def shown(d):
    return [(k, "nan" if is_nan(v) else v) for k, v in d.items() if k != "InstrumentID"]


def run_intake(md, kind, instrument):
    published = []
    for change, expected in TICK_SEQUENCE:
        rec = record(instrument, **change)
        md.OnRtnDepthMarketData(rec if kind == "binding" else _OtherRecord(rec._asdict(), kind == "numbers"))
        out = drain(md._quote_queue)
        assert len(out) == expected
        if out:
            assert md._Quote[instrument] is out[0]
            assert type(out[0]) is (dict if kind == "binding" else _Tick)
            published.append(shown(out[0]))
    return published


def test_intake_reads_other_dicts_and_numbers_through_their_methods(md):
    """Ticks, a quote book and numbers of other types than the built-in ones take the intake's general
    path (the one every tick takes with TARVESK_NO_FAST_PATHS): the same filter, clearing and cache."""
    plain = run_intake(md, "binding", "zz001")
    # The published ticks: the first, the bid change, the ask level emptied, the volume gone.
    assert [dict(p)["BidVolume5"] for p in plain] == [7, 8, 8, 8]
    assert [dict(p)["AskPrice1"] for p in plain] == [101.0, 101.0, "nan", "nan"]
    assert [dict(p)["LastPrice"] for p in plain] == [100.0, 100.0, 100.0, "nan"]
    assert all(dict(plain[-1])[k] == "nan" for k in CLEARED)
    md._Quote = _Book(md._Quote)
    assert run_intake(md, "dicts", "zz002") == plain
    assert run_intake(md, "numbers", "zz003") == plain
