"""Order-risk figures from the dict books and from their DataFrame mirrors."""
import random

import polars as pl
import pytest

from tarvesk.libs import vantrel

SEVEN = ["cancel_count", "open_volume", "order_count", "self_trade_count", "order_exe", "otr",
         "repeat"]


def o(iid, status="3", traded=0, flag="0", direction="0", volume=1, price=3300.0, exchange="SHFE",
      total=None):
    return {"InstrumentID": iid, "ExchangeID": exchange, "OrderStatus": status, "VolumeTraded": traded,
            "CombOffsetFlag": flag, "Direction": direction, "VolumeTotalOriginal": volume,
            "VolumeTotal": volume - traded if total is None else total, "LimitPrice": price}


def t(iid, trade_id, direction="0", exchange="SHFE"):
    return {"InstrumentID": iid, "ExchangeID": exchange, "TradeID": trade_id, "Direction": direction}


def fill(desk, orders=(), trades=()):
    desk._OrderDict.clear()
    desk._TradeDict.clear()
    for k, rec in enumerate(orders):
        desk._OrderDict["1_1_%d" % k] = rec
    for k, rec in enumerate(trades):
        desk._TradeDict["T_%d" % k] = rec
    desk._OrderData = pl.DataFrame(list(orders)) if orders else pl.DataFrame()
    desk._TradeData = pl.DataFrame(list(trades)) if trades else pl.DataFrame()


def test_empty_book_gives_seven_zeros_for_any_id(desk):
    fill(desk)
    for iid in ("", "rb2505", "nowhere"):
        assert desk.get_order_risk(iid) == dict.fromkeys(SEVEN, 0)
        assert desk.get_order_risk2(iid) == dict.fromkeys(SEVEN, 0)


def test_shfe_figures(desk):
    fill(desk, [o("rb2505", "0", traded=1), o("rb2505", "2", traded=1, volume=2),
                o("rb2505", "5", price=3301.0)])
    r = desk.get_order_risk("rb2505")
    assert list(r) == SEVEN + ["repeat_open", "repeat_close"]
    assert (r["cancel_count"], r["order_count"], r["order_exe"], r["open_volume"]) == (2, 3, 5, 2)
    assert r["otr"] == 1.5 and isinstance(r["otr"], float)


@pytest.mark.parametrize("exchange,otr", [("SHFE", 3.0), ("INE", 3.0), ("CFFEX", 1), ("DCE", 3),
                                          ("CZCE", 3), ("GFEX", 3)])
def test_otr_without_traded_volume(desk, exchange, otr):
    desk._ProductPropertyDict["rb2505"]["ExchangeID"] = exchange
    fill(desk, [o("rb2505", "5"), o("rb2505", "5", price=1.0)])
    r = desk.get_order_risk("rb2505")
    assert r["order_exe"] == 4 and r["otr"] == otr and type(r["otr"]) is type(otr)


def test_orders_elsewhere_only(desk):
    fill(desk, [o("m2505")], [t("rb2505", "1"), t("rb2505", "1")])
    r = desk.get_order_risk("rb2505")
    assert r == {**dict.fromkeys(SEVEN, 0), "self_trade_count": 1, "repeat_open": 0,
                 "repeat_close": 0}
    assert type(r["otr"]) is int


def test_containment_for_orders_equality_for_trades(desk):
    fill(desk, [o("SP rb2505&rb2510")], [t("SP rb2505&rb2510", "1"), t("SP rb2505&rb2510", "1")])
    r = desk.get_order_risk("rb2505")
    assert r["order_count"] == 1 and r["self_trade_count"] == 0


@pytest.mark.parametrize("trades,count", [
    ([("1", "0"), ("1", "1")], 1),
    ([("1", "0"), ("1", "1"), ("1", "0")], 2),
    ([("1", "0"), ("2", "1")], 0),
])
def test_self_trades_outside_czce(desk, trades, count):
    fill(desk, [o("rb2505")], [t("rb2505", tid, d) for tid, d in trades])
    assert desk.get_order_risk("rb2505")["self_trade_count"] == count
    assert desk.get_order_risk2("rb2505")["self_trade_count"] == count


@pytest.mark.parametrize("trades,count,count2", [
    ([("     7", "0"), ("     8", "1")], 1, 1),
    ([("7", "0"), ("8", "1"), ("9", "0")], 2, 2),
    ([("8", "1"), ("7", "0")], 1, 1),
    ([("7", "0"), ("8", "0")], 0, 0),
    # 7 and 8 are not neighbours in book order; the frame form sorts them by number first
    ([("7", "0"), ("12", "1"), ("8", "1")], 0, 1),
])
def test_self_trades_on_czce(desk, trades, count, count2):
    fill(desk, [o("SR505", exchange="CZCE")],
         [t("SR505", tid, d, exchange="CZCE") for tid, d in trades])
    assert desk.get_order_risk("SR505")["self_trade_count"] == count
    assert desk.get_order_risk2("SR505")["self_trade_count"] == count2


def test_repeats(desk):
    fill(desk, [o("rb2505"), o("rb2505"), o("rb2505"),           # two repeats of an opening order
                o("rb2505", flag="1"),                            # a close: no repeat of the opens
                o("rb2505", price=3301.0),                        # another price
                o("SP rb2505&rb2510")])                           # another id, same key: a repeat
    r = desk.get_order_risk("rb2505")
    assert (r["repeat_open"], r["repeat_close"], r["repeat"]) == (3, 0, 3)
    # the frame form selects equal ids only and keys on the id as well
    assert desk.get_order_risk2("rb2505")["repeat"] == 2


def test_option_counts_everything_on_its_underlying(desk):
    fill(desk, [o("m2505-C-3000", exchange="DCE"), o("m2505-P-3000", exchange="DCE"),
                o("m2505", exchange="DCE"), o("unknown-opt", exchange="DCE")],
         [t("m2505-P-3000", "1", exchange="DCE"), t("m2505-C-3000", "1", exchange="DCE")])
    desk._ProductPropertyDict["m2505"]["UnderlyingInstrID"] = "m"
    r = desk.get_order_risk("m2505-C-3000")
    # the two options; the future is on another underlying, the unknown one is on none we know
    assert r["order_count"] == 2 and r["self_trade_count"] == 1


def test_ids_missing_from_the_table_get_a_plain_answer(desk):
    fill(desk, [o("rb2505")])
    for iid in ("", "zz9999"):
        answer = desk.get_order_risk(iid)
        assert isinstance(answer, str) and "合约表中没有合约" in answer


def test_frame_form_rules(desk):
    fill(desk, [o("rb2505", "5", total=1), o("rb2505", "0", traded=1, total=0),
                o("rb2505", "2", traded=1, volume=2, total=1)])
    r = desk.get_order_risk2("rb2505")
    # cancels: open volume left and status 0/4/5; otr 4/2 - 1
    assert list(r) == SEVEN and r["cancel_count"] == 1 and r["otr"] == 1.0
    assert desk.get_order_risk2("") == dict.fromkeys(SEVEN, 0)


@pytest.mark.parametrize("iid,exchange,otr", [("rb2505", "SHFE", 1), ("T2503", "CFFEX", 1),
                                              ("IF2503", "CFFEX", 3), ("m2505", "DCE", 3),
                                              ("SR505", "CZCE", 3)])
def test_frame_form_otr_without_volume(desk, iid, exchange, otr):
    fill(desk, [o(iid, "5", exchange=exchange)])
    assert desk.get_order_risk2(iid)["otr"] == otr


ORDER_IDS = ["rb2505", "m2505", "m2509", "SP m2505&m2509", "m2505-C-3000", "m2505-P-3000"]
TRADE_IDS = {"rb2505": "SHFE", "m2505-C-3000": "DCE", "m2505-P-3000": "DCE", "SR505": "CZCE"}

# each book: its attribute, a new record, the fields a return or an answer changes in place, the
# field a record may lack for a while, and the instruments whose figures are compared
BOOKS = {
    "orders": ("_OrderDict",
               lambda rng: o(rng.choice(ORDER_IDS), rng.choice("012345a"), traded=rng.randint(0, 2),
                             flag=rng.choice("013"), direction=rng.choice("01"),
                             volume=rng.choice([1, 2]), price=rng.choice([3300.0, 3301.0, 3300]),
                             exchange="DCE"),
               lambda rng: {"OrderStatus": rng.choice("0123455"), "VolumeTraded": rng.randint(0, 2)},
               "VolumeTraded", ("rb2505", "m2505", "m2505-C-3000")),
    "trades": ("_TradeDict",
               lambda rng: t(*(lambda iid: (iid, str(rng.randint(1, 12)), rng.choice("01"),
                                            TRADE_IDS[iid]))(rng.choice(list(TRADE_IDS)))),
               lambda rng: {"TradeID": str(rng.randint(1, 12)), "Direction": rng.choice("01")},
               "ExchangeID", ("rb2505", "m2505-C-3000", "SR505")),
}


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("kind", BOOKS)
def test_kept_figures_equal_a_walk_of_every_record_after_each_change(desk, kind, seed):
    """The figures are kept per instrument as orders and trades are added, changed in place,
    replaced and removed; after each change they equal those of a walk over every record of that
    book (forced by a record the kept figures cannot read, on an instrument no figure selects)."""
    name, new, change, field, compared = BOOKS[kind]
    rng = random.Random(seed)
    fill(desk, [o(iid, exchange=ex) for iid, ex in TRADE_IDS.items()] if kind == "trades" else ())
    book = getattr(desk, name)
    for k in range(150):
        op = rng.random()
        keys = list(book)
        if op < 0.35 or not keys:
            book[f"1_1_{k}"] = new(rng)
        elif op < 0.65:  # a return or an answer changes the record in place
            book[rng.choice(keys)].update(change(rng))
        elif op < 0.8:
            book[rng.choice(keys)] = new(rng)
        elif op < 0.85:
            del book[rng.choice(keys)]
        elif op < 0.9:
            key = rng.choice(keys)
            book[key] = book.pop(key)
        else:  # a record read while incomplete, completed later
            rec = book[rng.choice(keys)]
            value = rec.pop(field)
            # a trade is read only where its instrument's figures are asked (an option's by them all)
            if kind == "orders" or "-" not in rec["InstrumentID"]:
                with pytest.raises(KeyError):
                    desk.get_order_risk(rec["InstrumentID"])
            rec[field] = 1 if kind == "orders" else value
        for iid in compared:
            kept = desk.get_order_risk(iid)
            book["unread"] = {"InstrumentID": "zz"}
            walked = desk.get_order_risk(iid)
            del book["unread"]
            assert kept == walked, (k, iid)

class Compared(str):
    """An instrument id that counts how often it is compared."""
    compares = 0

    def __eq__(self, other):
        Compared.compares += 1
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def test_an_unchanged_trade_book_is_not_read_again_for_the_statistics(desk):
    """The statistics are logged at every order return: with the day's trades unchanged they read
    none of them again, however many there are (the generic path, with the fast paths off, has no
    watch on the book and reads it whole)."""
    fill(desk, [o("rb2505")], [t(Compared("rb2505"), str(k)) for k in range(200)])
    first = desk.get_order_risk("rb2505")
    Compared.compares = 0
    assert desk.get_order_risk("rb2505") == first
    assert (Compared.compares <= 2) == vantrel._fast_paths

