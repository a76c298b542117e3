"""Fixtures of the fee tests: a session whose books are filled by hand, its workers idle."""
import pytest

from session_kit import quiet

from fee_records import instrument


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
