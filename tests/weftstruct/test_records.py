import copy
import math
import pickle

import polars as pl
import pytest

from tarvesk.weftchannel import ProcessChan
from tarvesk.weftstruct import Account, InstrumentProperty, Order, Position, Quote, Trade

ALL = [Quote, Account, Position, Order, Trade, InstrumentProperty]


def same(a, b):
    """Equal keys in the same order and equal values, NaN matching NaN."""
    if list(a) != list(b):
        return False
    for key in a:
        x, y = a[key], b[key]
        if isinstance(x, float) and isinstance(y, float) and math.isnan(x) and math.isnan(y):
            continue
        if x != y:
            return False
    return True

# Fields the sessions read from a new record, with the kind of value they expect.
REQUIRED = {
    Quote: {"InstrumentID": str, "TradingDay": str, "LastPrice": float, "Volume": int, "Turnover": float,
            "BidPrice1": float, "AskVolume5": int, "UpperLimitPrice": float, "UpdateTime": str},
    Account: {"PreBalance": float, "Balance": float, "Available": float, "PositionProfit": float,
              "CloseProfit": float, "CashIn": float, "Commission": float, "CurrMargin": float,
              "FrozenMargin": float, "FrozenCommission": float, "FrozenCash": float, "DeliveryMargin": float,
              "Deposit": float, "Withdraw": float, "static_balance": float, "risk_ratio": float,
              "market_balance": float, "market_risk_ratio": float, "float_profit": float,
              "local_timestamp": float},
    Position: {"pos_long": int, "pos_short": int, "margin": float, "InstrumentID": str,
               "CloseTodayRatioByVolume": float},
    Order: {"FrontID": int, "SessionID": int, "OrderRef": str, "LimitPrice": float, "VolumeTraded": int,
            "VolumeTotalOriginal": int, "OrderStatus": str, "StatusMsg": str, "CombOffsetFlag": str,
            "OrderMemo": str, "order_id": str, "trades_list": list, "trade_price": float},
    Trade: {"TradeID": str, "OrderSysID": str, "ExchangeID": str, "Price": float, "Volume": int,
            "OffsetFlag": str, "TradeDate": str, "TradeTime": str, "FrontID_SessionID": str, "trade_id": str},
    InstrumentProperty: {"InstrumentID": str, "ProductID": str, "ExchangeID": str, "VolumeMultiple": int,
                         "PriceTick": float, "OptionsType": str, "ProductClass": str, "StrikePrice": float,
                         "expire_rest_days": int, "ins_class": str},
}

EXTRAS = {
    Account: ["static_balance", "risk_ratio", "market_balance", "market_risk_ratio", "float_profit",
              "option_value", "local_timestamp"],
    Order: ["order_id", "trades_list", "trade_price"],
    Trade: ["FrontID_SessionID", "trade_id"],
    InstrumentProperty: ["expire_rest_days", "pre_expire_days", "last_day_pre_expire_month", "ins_class"],
}


@pytest.mark.parametrize("cls", ALL)
def test_new_record_holds_its_fields_with_defaults(cls):
    rec = cls()
    assert isinstance(rec, dict)
    for key, kind in REQUIRED[cls].items():
        assert key in rec
        assert type(rec[key]) is kind, key
    for key, value in rec.items():
        if isinstance(value, float) and not math.isnan(value):
            assert value == 0.0
        elif isinstance(value, (str, int)):
            assert value in ("", 0), key


@pytest.mark.parametrize("cls", [Quote, Account, Order, Trade, InstrumentProperty])
def test_ctp_fields_come_in_name_order_then_the_added_keys(cls):
    keys = list(cls())
    extras = EXTRAS.get(cls, [])
    ctp = keys[: len(keys) - len(extras)]
    assert ctp == sorted(ctp)
    assert keys[len(ctp):] == extras
    assert all(k[0].isupper() for k in ctp)


def test_position_has_the_38_keys_in_order():
    keys = list(Position())
    assert len(keys) == 38
    assert keys[0] == "pos_long" and keys[-1] == "CloseTodayRatioByVolume"
    assert keys[26:32] == ["instrument_id", "exchange_id", "InstrumentID", "ExchangeID", "ins_class", "strike_price"]
    assert math.isnan(Position()["open_price_long"])


def test_rate_keys_are_absent_from_a_new_instrument():
    # Their presence means "rates cached".
    rec = InstrumentProperty()
    for key in ("LongMarginRatioByMoney", "OpenRatioByMoney", "FixedMargin", "StrikeRatioByVolume"):
        assert key not in rec


@pytest.mark.parametrize("cls", ALL)
def test_update_sets_every_key_and_returns_the_record(cls):
    rec = cls()
    other = cls()
    other["InstrumentID"] = "rb2501"
    assert rec.update({"InstrumentID": "ag2412", "not_a_field": 1}) is rec
    assert rec["InstrumentID"] == "ag2412" and rec["not_a_field"] == 1
    assert rec.update(other)["InstrumentID"] == "rb2501"  # a record is a mapping too
    assert rec.update(extra="kw")["extra"] == "kw"


@pytest.mark.parametrize("cls", ALL)
def test_to_dict_is_a_new_plain_dict(cls):
    rec = cls().update({"x": 1})
    d = rec.to_dict()
    assert type(d) is dict and d == rec and d is not rec
    assert list(d) == list(rec)
    d["x"] = 2
    assert rec["x"] == 1


def test_chain_empty_update_to_dict():
    d = Order().update({"OrderStatus": "a", "LimitPrice": 3500.0}).update({"order_id": "1_2_3"}).to_dict()
    assert d["OrderStatus"] == "a" and d["LimitPrice"] == 3500.0 and d["order_id"] == "1_2_3"
    assert d["FrontID"] == 0


@pytest.mark.parametrize("cls", ALL)
def test_item_access_and_membership(cls):
    rec = cls()
    rec["InstrumentID"] = "IF2412"
    assert rec["InstrumentID"] == "IF2412"
    assert "InstrumentID" in rec and "nope" not in rec
    with pytest.raises(KeyError):
        rec["nope"]


def test_deep_copy_is_independent_and_of_the_same_kind():
    order = Order().update({"order_id": "a"})
    order["trades_list"].append(Trade().update({"Volume": 2}))
    dup = copy.deepcopy(order)
    assert type(dup) is Order and same(dup, order)
    dup["trades_list"][0]["Volume"] = 5
    dup["trades_list"].append("x")
    dup["order_id"] = "b"
    assert order["trades_list"][0]["Volume"] == 2 and len(order["trades_list"]) == 1
    assert order["order_id"] == "a"
    assert type(dup["trades_list"][0]) is Trade
    assert dup.update({"y": 1}).to_dict()["y"] == 1


def test_new_records_share_no_container():
    a, b = Order(), Order()
    a["trades_list"].append(1)
    assert b["trades_list"] == []


def test_deep_copy_of_account_updated_with_order_gives_a_result_row():
    account = Account().update({"Balance": 100.0})
    row = copy.deepcopy(account).update(Order()).update({"ctp_datetime": None, "win": None, "profit": None}).to_dict()
    assert row["Balance"] == 100.0 and "LimitPrice" in row and row["win"] is None
    assert "LimitPrice" not in account


@pytest.mark.parametrize("cls", ALL)
def test_records_are_dataframe_rows(cls):
    rows = [cls().update({"InstrumentID": "a"}), cls().update({"InstrumentID": "b"})]
    df = pl.DataFrame(rows, infer_schema_length=None)
    assert df.shape == (2, len(rows[0]))
    assert df.columns == list(rows[0])
    assert df["InstrumentID"].to_list() == ["a", "b"]


def test_account_record_alone_is_a_one_row_frame():
    df = pl.DataFrame(Account().update({"Balance": 5.0}), infer_schema_length=None)
    assert df.height == 1 and df["Balance"][0] == 5.0


@pytest.mark.parametrize("cls", ALL)
def test_records_pickle_and_cross_a_process_channel(cls):
    rec = cls().update({"InstrumentID": "x"})
    back = pickle.loads(pickle.dumps(rec))
    assert type(back) is cls and same(back, rec)
    chan = ProcessChan()
    chan.put(rec)
    got = chan.get(timeout=5)
    assert type(got) is cls and same(got, rec)
