"""The position cache behind get_position: identity of the records handed out, subscriptions,
rate warm-up, recomputation when the books changed, and the account."""
import pytest

from tarvesk.libs import vantrel

from position_kit import EARLIER, add_details, detail, hold_combination, leg, quote

COMB = "SP m2505&m2509"


def subscriptions(s):
    out = []
    while not s.subs.empty():
        out.append(s.subs.get_nowait())
    return out


def test_first_query_subscribes_warms_rates_and_caches(book):
    add_details(book, detail("rb2505", "0", 2, 100.0))
    p = book.get_position("rb2505")
    assert subscriptions(book) == [{"Subscribe": ["rb2505"]}]
    assert book._Position["rb2505"] is p and p["pos_long"] == 2
    assert [c[0] for c in book.fee_calls[:2]] == ["get_symbol_marginrate", "get_symbol_commission"]
    book.fee_calls.clear()
    book.frozen = {"rb2505": {"long_frozen_today": 1}}  # a close order went in meanwhile
    assert book.get_position("rb2505") is p          # answered from the cache
    # No subscription and no rate query; only the frozen volumes, which move with every order,
    # are taken afresh.
    assert subscriptions(book) == [] and book.fee_calls == [("get_frozen_pos", "rb2505")]
    assert p["long_frozen_today"] == 1


def test_forced_recomputation_keeps_the_record(book):
    add_details(book, detail("rb2505", "0", 2, 100.0))
    p = book.get_position("rb2505")
    book._PositionDetailDict.clear()
    add_details(book, detail("rb2505", "1", 3, 100.0))
    for again in (book.get_position("rb2505", _ctp=True), book.get_position_ctp("rb2505")):
        assert again is p
        assert (p["pos_long"], p["pos_short"]) == (0, 3)


def test_a_cached_record_is_not_answered_stale(book):
    add_details(book, detail("rb2505", "0", 2, 100.0, trade_id="7"))
    p = book.get_position("rb2505")
    book.get_position("rb2505")
    book._PositionDetailDict["rb25052025010707" + "0"]["Volume"] = 0  # closed elsewhere
    assert book.get_position("rb2505") is p and p["pos_long"] == 0
    assert subscriptions(book) == [{"Subscribe": ["rb2505"]}]


def _replace(book, key):
    book._PositionDetailDict[key] = dict(book._PositionDetailDict[key], Volume=5, TimeFirstVolume=5)


def _drop(book, key):
    del book._PositionDetailDict[key]


def _swap(book, key):
    book._PositionDetailDict = {k: dict(v, Volume=0) for k, v in book._PositionDetailDict.items()}


@pytest.mark.parametrize("change, pos_long", [(_replace, 5), (_drop, 0), (_swap, 0)])
def test_a_record_replaced_dropped_or_a_book_swapped_is_seen(book, change, pos_long):
    # Each instrument's stamp reads its own records only: a record that leaves the book, a new
    # record under the same key or a new book altogether is found all the same.
    add_details(book, detail("rb2505", "0", 2, 100.0, trade_id="7"), detail("sc2503", "1", 1, 560.0))
    p = book.get_position("rb2505")
    other = book.get_position("sc2503")
    change(book, next(k for k in book._PositionDetailDict if k.startswith("rb2505")))
    assert book.get_position("rb2505") is p and p["pos_long"] == pos_long
    assert book.get_position("sc2503") is other


def _moved(book, key):
    book._PositionDetailDict[key]["InstrumentID"] = "sc2503"  # now a lot of the other instrument


def _rewritten(book, key):
    rec = book._PositionDetailDict[key]
    rec["InstrumentID"] = "rb2505"  # the same text written again, then the volumes
    rec.update(Volume=5, TimeFirstVolume=5)


def _cleared_and_refilled(book, key):
    rec = book._PositionDetailDict[key]
    fields = dict(rec, Volume=5, TimeFirstVolume=5)
    rec.clear()
    rec.update(fields)


def _field_removed_and_back(book, key):
    rec = book._PositionDetailDict[key]
    del rec["Volume"]
    rec["Volume"] = 5
    rec["TimeFirstVolume"] = 5


@pytest.mark.parametrize("change, pos_long, other_long", [
    (_moved, 0, 2), (_rewritten, 5, 0), (_cleared_and_refilled, 5, 0),
    (_field_removed_and_back, 5, 0)])
def test_a_lot_changed_in_place_is_seen_by_both_instruments(book, change, pos_long, other_long):
    # Each instrument's records are read again only after one of them changed: whatever is done
    # to a lot's own fields counts against its instrument, and a lot that names another
    # instrument is that instrument's from then on.
    add_details(book, detail("rb2505", "0", 2, 100.0, trade_id="7"), detail("sc2503", "1", 1, 560.0))
    p = book.get_position("rb2505")
    other = book.get_position("sc2503")
    assert book.get_position("rb2505") is p and p["pos_long"] == 2
    change(book, next(k for k in book._PositionDetailDict if k.startswith("rb2505")))
    assert book.get_position("rb2505") is p and p["pos_long"] == pos_long
    assert book.get_position("sc2503") is other and other["pos_long"] == other_long
    assert other["pos_short"] == 1


def test_a_change_to_another_instrument_leaves_the_cached_record(book):
    add_details(book, detail("rb2505", "0", 2, 100.0), detail("sc2503", "1", 1, 560.0))
    book.get_position("rb2505")
    book.get_position("sc2503")
    book.fee_calls.clear()
    add_details(book, detail("sc2503", "1", 3, 561.0, trade_id="9"))
    assert book.get_position("rb2505")["pos_long"] == 2
    assert [c for c in book.fee_calls if c[0] != "get_frozen_pos"] == []  # not computed again
    assert book.get_position("sc2503")["pos_short"] == 4


def test_combination_of_the_table_subscribes_itself_then_its_legs(book):
    book.get_position(COMB)
    assert subscriptions(book) == [{"Subscribe": [COMB]}, {"Subscribe": ["m2505", "m2509"]}]
    assert [c[1] for c in book.fee_calls[:4]] == ["m2505", "m2505", "m2509", "m2509"]


@pytest.mark.parametrize("comb, legs", [("SP m2505&m2509", {"m2505", "m2509"}),
                                        ("SP m2505&m2505", {"m2505"})])
def test_combination_outside_the_table_subscribes_its_legs_once(book, comb, legs):
    book._ProductPropertyDict.pop(comb, None)
    p = book.get_position(comb)
    (msg,) = subscriptions(book)
    assert sorted(msg["Subscribe"]) == sorted(legs)
    assert p["ins_class"] == "COMB" and book._Position[comb] is p


def test_no_subscription_channel(book):
    book._Subscribequeue = None
    assert book.get_position("rb2505")["instrument_id"] == "rb2505"


def test_option_warm_up_at_strike_without_quote(book):
    book.get_position("m2505-C-3000", block=False)
    assert book.fee_calls[0] == ("get_option_marginrate", "m2505-C-3000", 3000.0, False)


@pytest.mark.parametrize("iid", ["xx9999", "SP xx9999&m2505", "SP a&b&c", "SP nothing"])
def test_unknown_ids_get_an_empty_answer(book, iid):
    assert book.get_position(iid) == {}
    assert iid not in book._Position and subscriptions(book) == []


def summary(iid, posi="2", position=1):
    return {"InstrumentID": iid, "PosiDirection": posi, "Position": position, "UseMargin": 0.0,
            "ExchangeMargin": 0.0}


def test_all_instruments(book):
    assert book.get_position() is book._Position == {}
    add_details(book, detail("rb2505", "0", 2, 100.0), detail("SR505", "1", 1, 5000.0))
    book._PositionDict.update({"a": summary("rb2505"), "b": summary("SR505", "3"),
                               "c": summary("xx9999", "2", 0)})
    cache = book.get_position("", block=False, _ctp=True)
    assert cache is book._Position and set(cache) == {"rb2505", "SR505"}
    (msg,) = subscriptions(book)
    assert sorted(msg["Subscribe"]) == ["SR505", "rb2505"]
    rb = cache["rb2505"]
    assert book.get_position() is cache and cache["rb2505"] is rb   # from the cache
    # the summary forgets rb2505 after its lots went: its entry stays until it is asked for,
    # and then it is not answered with the old volumes
    book._PositionDetailDict.clear()
    add_details(book, detail("SR505", "1", 1, 5000.0))
    del book._PositionDict["a"]
    book.get_position("", _ctp=True)
    assert cache["rb2505"] is rb and rb["pos_long"] == 2 and cache["SR505"]["pos_short"] == 1
    assert book.get_position() is cache and cache["rb2505"] is rb and rb["pos_long"] == 0
    # an empty detail book empties the cache
    book._PositionDetailDict.clear()
    assert book.get_position("", _ctp=True) is cache == {}


def test_all_instruments_sends_an_empty_subscription(book):
    add_details(book, detail("rb2505", "0", 2, 100.0))
    book._PositionDict["c"] = summary("xx9999")
    assert book.get_position(_ctp=True) == {}
    assert subscriptions(book) == [{"Subscribe": []}]


def test_all_instruments_from_the_cache_is_refreshed_when_the_books_changed(book):
    add_details(book, detail("rb2505", "0", 2, 100.0))
    p = book.get_position("rb2505")
    book._PositionDetailDict.clear()
    assert book.get_position()["rb2505"] is p and p["pos_long"] == 0


def test_account_is_the_live_record(book):
    a = book.get_account()
    assert a is book._AccountDict and book.get_account() is a
    book._AccountDict["Balance"] = 7.0
    assert a["Balance"] == 7.0


def test_commands_answer_copies(book):
    import tarvesk.weftchannel as wc
    book._Notify = {"ans_queue": wc.ThreadChan()}
    add_details(book, detail("rb2505", "0", 2, 100.0))
    cached = book.get_position("rb2505")
    book._PositionDetailDict.clear()
    add_details(book, detail("rb2505", "0", 5, 100.0))
    book._Reqqueue = wc.ThreadChan()
    book._Reqqueue.put({"reqfuncname": "get_position", "ReqID": 1, "InstrumentID": "rb2505",
                        "_ctp": True})
    book._Reqqueue.put("exception")
    book._ReqOperation()
    answer = book._Notify["ans_queue"].get(timeout=5)
    assert answer[1]["pos_long"] == 5 and answer[1] is not cached and cached["pos_long"] == 5


def _recording_frozen_pos(self, InstrumentID):
    self._note("overridden get_frozen_pos", InstrumentID)
    return dict.fromkeys(("short_frozen_today", "long_frozen_today", "short_frozen_his",
                          "long_frozen_his"), 7)


@pytest.mark.parametrize("where", ["class", "base", "instance"])
def test_a_frozen_getter_put_in_later_is_asked_and_gone_again_is_not(book, where):
    # The session's own getter is used directly only while nothing stands in its way: a getter
    # put on the class, on a base class or on the instance after the first queries is asked from
    # then on, and once it is taken away again the session's own answers once more.
    base = type("OwnFrozen", (type(book),), {"get_frozen_pos": vantrel.TraderApi.get_frozen_pos})
    book.__class__ = type("Leaf", (base,), {})
    add_details(book, detail("rb2505", "0", 2, 100.0))
    p = book.get_position("rb2505")
    book.get_position("rb2505")
    book.fee_calls.clear()
    holder = {"class": book.__class__, "base": base, "instance": book}[where]
    setattr(holder, "get_frozen_pos",
            _recording_frozen_pos.__get__(book) if where == "instance" else _recording_frozen_pos)
    assert book.get_position("rb2505") is p and p["long_frozen_today"] == 7
    assert book.fee_calls == [("overridden get_frozen_pos", "rb2505")]
    book.fee_calls.clear()
    if where == "base":
        base.get_frozen_pos = vantrel.TraderApi.get_frozen_pos
    else:
        delattr(holder, "get_frozen_pos")
    assert book.get_position("rb2505") is p and p["long_frozen_today"] == 0
    assert book.fee_calls == []
