"""Order and trade look-ups over the books and over their DataFrame mirrors."""
import polars as pl
import pytest

from test_responses_details import order, trade

ORDERS = {
    "1_7_1": order("1", status="0", traded=5, OrderMemo="m1"),
    "1_7_2": order("2", status="1", CombOffsetFlag="1", Direction="1", traded=0, sys_id=" 101"),
    "1_7_3": order("3", status="2", iid="cu", CombOffsetFlag="3", traded=1, sys_id=" 102"),
    "1_7_4": order("4", status="3", CombOffsetFlag="01", traded=0, sys_id=" 103", OrderMemo="m1"),
    "1_7_5": order("5", status="a", traded=0, sys_id=""),
    "1_7_6": order("6", status="5", iid="SP a&b", traded=2, sys_id=" 104"),
    "1_7_7": order("7", status="6", traded=0, sys_id=" 105"),
}
TRADES = {
    "SHFE_  100_ 1": trade(" 1", volume=2, date="20250107", time="10:00:00"),
    "SHFE_  100_ 2": trade(" 2", volume=3, date="20250107", time="09:00:00"),
    "SHFE_ 102_ 3": trade(" 3", sys_id=" 102", iid="cu", volume=1),
    "SHFE_ 104_ 4": trade(" 4", sys_id=" 104", iid="a", volume=2),
    "SHFE_ 104_ 5": trade(" 5", sys_id=" 104", iid="b", volume=2),
}


@pytest.fixture
def books(fed):
    import copy
    s, _ = fed
    s._OrderDict.update(copy.deepcopy(ORDERS))
    for k, o in s._OrderDict.items():
        o["order_id"] = k
    s._TradeDict.update(copy.deepcopy(TRADES))
    return s


def ids(records):
    return [r["OrderRef"] for r in records]


@pytest.mark.parametrize("args, expected", [
    ((), ["1", "2", "3", "4", "5", "6", "7"]),
    (("rb",), ["1", "2", "4", "5", "7"]),
    (("", "Alive"), ["2", "4", "5"]),
    (("", "Finished"), ["1", "3", "6"]),
    (("", "alive"), []),
    (("", "", "Open"), ["1", "5", "6", "7"]),
    (("", "", "Close"), ["2", "3", "4"]),
    (("", "", "Shut"), []),
    (("", "", "", "Sell"), ["2"]),
    (("", "", "", "Buy"), ["1", "3", "4", "5", "6", "7"]),
    (("", "", "", "Up"), []),
    (("", "", "", "", "m1"), ["1", "4"]),
    (("rb", "Alive", "Close", "Buy", "m1"), ["4"]),
    ((None, None, None, None, None), ["1", "2", "3", "4", "5", "6", "7"]),
])
def test_get_symbol_order(books, args, expected):
    got = books.get_symbol_order(*args)
    assert ids(got) == expected
    if got:
        got[0]["OrderStatus"] = "changed"
        assert books._OrderDict[got[0]["order_id"]]["OrderStatus"] != "changed"


def test_get_symbol_trade(books):
    assert [t["TradeID"] for t in books.get_symbol_trade("rb")] == [" 1", " 2"]
    assert len(books.get_symbol_trade()) == 5 and books.get_symbol_trade("zz") == []
    books.get_symbol_trade("cu")[0]["Volume"] = 99
    assert books._TradeDict["SHFE_ 102_ 3"]["Volume"] == 1


def test_get_id_order(books):
    own = books.get_id_order("cu", "1_7_1", "x")
    assert own is books._OrderDict["1_7_1"]
    assert books.get_id_order("", "9_9_9") == []
    assert ids(books.get_id_order("", "")) == ids(ORDERS.values())
    assert ids(books.get_id_order("rb", "", "m1")) == ["1", "4"]
    assert ids(books.get_id_order(InstrumentID="cu", order_id="")) == ["3"]


@pytest.mark.parametrize("order_id, trade_ids", [
    ("1_7_1", [" 1", " 2"]), ("1_7_3", [" 3"]), ("1_7_6", [" 4", " 5"]), ("1_7_2", []),
    ("1_7_5", []), ("nope", [])])
def test_get_trade_of_order(books, order_id, trade_ids):
    got = books.get_trade_of_order(order_id)
    assert [t["TradeID"] for t in got] == trade_ids
    if got:
        got[0]["Volume"] = 0
        assert books.get_trade_of_order(order_id) != [] 


def test_incomplete_trades_give_nothing(books):
    del books._TradeDict["SHFE_  100_ 2"]
    assert books.get_trade_of_order("1_7_1") == []
    del books._TradeDict["SHFE_ 104_ 5"]
    assert books.get_trade_of_order("1_7_6") == []


def _trade_added(s):
    s._TradeDict["SHFE_  100_ 9"] = trade(" 9", volume=1)
    s._OrderDict["1_7_1"]["VolumeTraded"] = 6
    return [" 1", " 2", " 9"]


def _trade_moved_to_another_order(s):
    s._TradeDict["SHFE_  100_ 1"] = dict(s._TradeDict["SHFE_  100_ 1"], OrderSysID=" 777")
    s._OrderDict["1_7_1"]["VolumeTraded"] = 3
    return [" 2"]


def _trade_dropped_and_book_refilled(s):
    kept = dict(s._TradeDict)
    s._TradeDict.clear()
    del kept["SHFE_  100_ 2"]
    s._TradeDict.update(kept)
    s._OrderDict["1_7_1"]["VolumeTraded"] = 2
    return [" 1"]


def _book_swapped(s):
    s._TradeDict = {"SHFE_  100_ 7": trade(" 7", volume=5)}
    return [" 7"]


@pytest.mark.parametrize("change", [_trade_added, _trade_moved_to_another_order,
                                    _trade_dropped_and_book_refilled, _book_swapped])
def test_trades_of_an_order_follow_the_book(books, change):
    # The trades of an order are filed once and the filing follows the book from then on.
    assert [t["TradeID"] for t in books.get_trade_of_order("1_7_1")] == [" 1", " 2"]
    want = change(books)
    assert [t["TradeID"] for t in books.get_trade_of_order("1_7_1")] == want


def test_order_of_a_trade_follows_numbers_given_in_place(books):
    assert books.get_order_of_trade("SHFE_ 102_ 3")["OrderRef"] == "3"
    # An order numbered after the first look-up, in place, as an order return does it.
    books._OrderDict["1_7_5"]["OrderSysID"] = " 106"
    books._TradeDict["SHFE_ 106_ 8"] = trade(" 8", sys_id=" 106")
    assert books.get_order_of_trade("SHFE_ 106_ 8")["OrderRef"] == "5"
    # An order that gave its number up is not answered from what was filed.
    books._OrderDict["1_7_3"]["OrderSysID"] = " 999"
    assert books.get_order_of_trade("SHFE_ 102_ 3") == {}
    books._OrderDict = {"9_9_9": order("9", sys_id=" 102")}
    assert books.get_order_of_trade("SHFE_ 102_ 3")["OrderRef"] == "9"


def test_get_order_of_trade(books):
    assert books.get_order_of_trade("SHFE_  100_ 2")["OrderRef"] == "1"
    assert books.get_order_of_trade("nope") == {}
    books._OrderDict["1_7_8"] = order("8", sys_id="  100")
    assert books.get_order_of_trade("SHFE_  100_ 1")["OrderRef"] == "1"
    books._OrderDict["1_7_1"]["OrderSysID"] = ""
    assert books.get_order_of_trade("SHFE_  100_ 1")["OrderRef"] == "8"
    # A trade without an order number is answered with the first order of the book without one.
    books._TradeDict["SHFE__ 9"] = trade(" 9", sys_id="")
    assert books.get_order_of_trade("SHFE__ 9")["OrderRef"] == "1"
    books._OrderDict["1_7_1"]["OrderSysID"] = " 107"
    assert books.get_order_of_trade("SHFE__ 9")["OrderRef"] == "5"
    books._TradeDict.clear()
    assert books.get_order_of_trade("SHFE_  100_ 1") == {}


def test_dataframe_forms(books):
    s = books
    assert s.get_symbol_order2() == [] and s.get_symbol_trade2() == [] and s.get_trade_of_order2("1_7_1") == []
    s._OrderData = pl.DataFrame([dict(o, trades_list=[]) for o in s._OrderDict.values()],
                                infer_schema_length=None)
    s._TradeData = s.sort_by_datetime(pl.DataFrame(list(s._TradeDict.values())))
    assert [t["TradeID"] for t in s.get_symbol_trade2("rb")] == [" 2", " 1"]
    assert ids(s.get_symbol_order2("", "Finished")) == ["1", "6"]
    assert ids(s.get_symbol_order2("", "Alive")) == ["2", "4", "5"]
    assert ids(s.get_symbol_order2("", "alive", "Close")) == ["2", "3", "4"]
    assert ids(s.get_symbol_order2("rb", "", "Open")) == ["1", "5", "7"]
    assert [t["TradeID"] for t in s.get_trade_of_order2("1_7_1")] == [" 2", " 1"]
    assert s.get_trade_of_order2("1_7_6") == [] and s.get_trade_of_order2("1_7_2") == []
    rows = s.get_symbol_trade2()
    rows[0]["Volume"] = 77
    assert 77 not in s._TradeData["Volume"].to_list()
    del s._OrderDict["1_7_1"]
    assert s.get_trade_of_order2("1_7_1") == []
