"""Fixtures of the fee tests: a session whose books are filled by hand, its workers idle."""
import pytest

from session_kit import quiet


def instrument(iid, exchange="DCE", product=None, multiple=10, options_type="", **kw):
    rec = {"InstrumentID": iid, "ExchangeID": exchange, "ProductID": product or iid.rstrip("0123456789"),
           "ProductClass": "1", "VolumeMultiple": multiple, "OptionsType": options_type,
           "LongMarginRatio": 0.1, "ShortMarginRatio": 0.12, "PriceTick": 1.0, "StrikePrice": 0.0}
    rec.update(kw)
    return rec


def commission(open_m=0.0, open_v=0.0, close_m=0.0, close_v=0.0, today_m=0.0, today_v=0.0):
    return {"OpenRatioByMoney": open_m, "OpenRatioByVolume": open_v, "CloseRatioByMoney": close_m,
            "CloseRatioByVolume": close_v, "CloseTodayRatioByMoney": today_m,
            "CloseTodayRatioByVolume": today_v}


def margin(long_m=0.0, short_m=0.0, long_v=0.0, short_v=0.0):
    return {"LongMarginRatioByMoney": long_m, "ShortMarginRatioByMoney": short_m,
            "LongMarginRatioByVolume": long_v, "ShortMarginRatioByVolume": short_v}


class Books:
    def __init__(self, s):
        self.s = s
        self.n = 0

    def add_instrument(self, iid, **kw):
        self.s._ProductPropertyDict[iid] = instrument(iid, **kw)
        return self.s._ProductPropertyDict[iid]

    def order(self, iid, direction="0", offset="0", volume=1, status="3", exchange="DCE", price=0.0):
        self.n += 1
        oid = "1_1_%d" % self.n
        self.s._OrderDict[oid] = {"InstrumentID": iid, "ExchangeID": exchange, "OrderStatus": status,
                                  "Direction": direction, "CombOffsetFlag": offset,
                                  "LimitPrice": price, "VolumeTotal": volume, "OrderMemo": ""}
        return oid

    def trade(self, iid, direction, offset, volume, price, time, tid, exchange="DCE", date="20250107"):
        key = "%s_%s" % (exchange, tid)
        self.s._TradeDict[key] = {"InstrumentID": iid, "ExchangeID": exchange, "TradeID": tid,
                                  "Direction": direction, "OffsetFlag": offset, "Volume": volume,
                                  "Price": price, "TradeDate": date, "TradeTime": time}

    def mirror(self):
        import polars as pl
        self.s._OrderData = pl.DataFrame(list(self.s._OrderDict.values()), infer_schema_length=None)
        self.s._TradeData = pl.DataFrame(list(self.s._TradeDict.values()), infer_schema_length=None)


@pytest.fixture
def books(make_session, silent_front):
    s = make_session(silent_front.addr, cls=quiet())
    return Books(s)
