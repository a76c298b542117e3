"""A driver for the back-test operations: instruments with rates, recorded first rows and a
drawing recorder."""
from datetime import datetime
from types import SimpleNamespace

import polars as pl

INFOS = {
    "m2405": {"ExchangeID": "DCE", "ProductID": "m", "VolumeMultiple": 10, "PriceTick": 1.0,
              "ProductClass": "1", "OptionsType": "", "OpenRatioByMoney": 0.1,
              "OpenRatioByVolume": 1.5},
    "rb2405": {"ExchangeID": "SHFE", "ProductID": "rb", "VolumeMultiple": 10, "PriceTick": 1.0,
               "ProductClass": "1", "OptionsType": "", "OpenRatioByMoney": 0.1,
               "OpenRatioByVolume": 2.0},
    "SR405": {"ExchangeID": "CZCE", "ProductID": "SR", "VolumeMultiple": 10, "PriceTick": 1.0,
              "ProductClass": "1", "OptionsType": "", "OpenRatioByMoney": 0.1,
              "OpenRatioByVolume": 3.0},
    "au2406C500": {"ExchangeID": "SHFE", "ProductID": "au_o", "VolumeMultiple": 1000,
                   "PriceTick": 0.02, "ProductClass": "2", "OptionsType": "1",
                   "StrikePrice": 500.0, "FixedMargin": 2000.0, "MiniMargin": 1500.0,
                   "Royalty": 0, "ExchFixedMargin": 1800.0, "ExchMiniMargin": 1200.0,
                   "OpenRatioByMoney": 0.0, "OpenRatioByVolume": 2.0, "CloseRatioByMoney": 0.0,
                   "CloseRatioByVolume": 1.0, "CloseTodayRatioByMoney": 0.0,
                   "CloseTodayRatioByVolume": 0.5, "StrikeRatioByMoney": 0.0,
                   "StrikeRatioByVolume": 1.0},
    "au2406P480": {"ExchangeID": "SHFE", "ProductID": "au_o", "VolumeMultiple": 1000,
                   "PriceTick": 0.02, "ProductClass": "2", "OptionsType": 2, "StrikePrice": 480.0},
    "SP m2405&m2409": {"ExchangeID": "DCE", "ProductID": "m", "VolumeMultiple": 10,
                       "PriceTick": 1.0, "ProductClass": "3", "OptionsType": "",
                       "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 1.5},
    "m2409": {"ExchangeID": "DCE", "ProductID": "m", "VolumeMultiple": 10, "PriceTick": 1.0,
              "ProductClass": "1", "OptionsType": "", "OpenRatioByMoney": 0.1,
              "OpenRatioByVolume": 1.5},
}

DAY = "20240102"


def signal(day=DAY, at=datetime(2024, 1, 2, 9, 30), **fields):
    return {"TradingDay": day, "ctp_datetime": at, **fields}


def first_rows(*rows):
    return [pl.DataFrame([r]) for r in rows]


class Drawer(SimpleNamespace):
    def push_draw_data(self, **kw):
        self.points.append(kw)


def driver(infos=INFOS, balance=500_000.0, data_dfs=(), draw_line=False):
    return Drawer(symbol_infos=dict(infos), balance=balance, quote_dfs=[],
                  data_dfs=list(data_dfs), draw_line=draw_line, points=[])


def quoted(s, lower=0.02, upper=1e6):
    """Seeds the quote book with a quote of every single instrument, with wide limits: an order
    is checked against its instrument's quote, as in a replay. The quotes hold no last price, so
    any limit within them trades at once (the tests of the would-rest rule set one). A session
    over recorded data keeps its book as the recording fills it."""
    if s.backtest.data_dfs:
        return s
    for iid, info in s._ProductPropertyDict.items():
        if info.get("ProductClass") != "3":
            s._Quote.setdefault(iid, {"InstrumentID": iid, "LastPrice": None, "UpperLimitPrice": upper,
                                      "LowerLimitPrice": lower, "PreSettlementPrice": 100.0})
    return s


def order(iid, direction, offset, price, volume=1, exchange=None, **sig):
    return {"InstrumentID": iid, "LimitPrice": price, "Volume": volume, "Direction": direction,
            "Offset": offset, "ExchangeID": exchange or INFOS[iid]["ExchangeID"],
            "_signal_quote": signal(**sig)}
