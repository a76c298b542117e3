"""Helpers of the combination tests: instruments, lots, quotes and rate getters filled by hand."""
import math

from session_kit import quiet

TODAY = "20250107"
EARLIER = "20250106"

POSITION_KEYS = [
    "pos_long", "pos_long_today", "pos_long_his", "open_price_long", "position_price_long",
    "long_frozen_today", "long_frozen_his", "pos_short", "pos_short_today", "pos_short_his",
    "open_price_short", "position_price_short", "short_frozen_today", "short_frozen_his",
    "position_profit_long", "float_profit_long", "position_profit_short", "float_profit_short",
    "margin", "exch_margin", "margin_long", "margin_short", "margin_rate_long", "margin_rate_short",
    "margin_volume_long", "margin_volume_short", "instrument_id", "exchange_id", "InstrumentID",
    "ExchangeID", "ins_class", "strike_price", "OpenRatioByMoney", "OpenRatioByVolume",
    "CloseRatioByMoney", "CloseRatioByVolume", "CloseTodayRatioByMoney", "CloseTodayRatioByVolume"]

DCE_SPREAD = "SP m2505&m2509"
CZCE_SPREAD = "SPD SR505&SR509"
CALL_SPREAD = "SPC m2505-C-3000&m2505-C-3100"

INSTRUMENTS = {
    # id: (exchange, multiplier, product class, options type, strike)
    "m2505": ("DCE", 10, "1", "0", 0.0),
    "m2509": ("DCE", 10, "1", "0", 0.0),
    "SR505": ("CZCE", 10, "1", "0", 0.0),
    "SR509": ("CZCE", 10, "1", "0", 0.0),
    "rb2505": ("SHFE", 10, "1", "0", 0.0),
    "m2505-C-3000": ("DCE", 10, "2", "1", 3000.0),
    "m2505-C-3100": ("DCE", 10, "2", "1", 3100.0),
    DCE_SPREAD: ("DCE", 10, "3", "0", 0.0),
    CZCE_SPREAD: ("CZCE", 10, "3", "0", 0.0),
    CALL_SPREAD: ("DCE", 10, "3", "1", 3000.0),
}

COMMISSION = {"OpenRatioByMoney": 0.0001, "OpenRatioByVolume": 1.5, "CloseRatioByMoney": 0.0002,
              "CloseRatioByVolume": 2.5, "CloseTodayRatioByMoney": 0.0003,
              "CloseTodayRatioByVolume": 3.5}
OPTION_COMMISSION = dict(COMMISSION, StrikeRatioByMoney=0.0004, StrikeRatioByVolume=4.5)
MARGIN = {"LongMarginRatioByMoney": 0.07, "ShortMarginRatioByMoney": 0.08,
          "LongMarginRatioByVolume": 0.0, "ShortMarginRatioByVolume": 0.0,
          "LongMarginRatio": 0.5, "ShortMarginRatio": 0.6}
NO_MARGIN = dict(MARGIN, LongMarginRatioByMoney=0, ShortMarginRatioByMoney=0)
FROZEN = {"short_frozen_today": 1, "long_frozen_today": 2, "short_frozen_his": 3,
          "long_frozen_his": 4}


def instrument(iid, exchange, vm, product_class, options_type, strike):
    return {"InstrumentID": iid, "ExchangeID": exchange, "VolumeMultiple": vm,
            "ProductClass": product_class, "OptionsType": options_type, "StrikePrice": strike}


def quote(iid, bid, ask, lower=1.0, upper=100000.0, **kw):
    q = {"InstrumentID": iid, "LastPrice": (bid + ask) / 2, "BidPrice1": bid, "AskPrice1": ask,
         "LowerLimitPrice": lower, "UpperLimitPrice": upper}
    q.update(kw)
    return q


def lot(iid, direction, volume, price, open_date=TODAY, first_volume=None, trade_type="0",
        exchange=None):
    return {"InstrumentID": iid, "ExchangeID": exchange or INSTRUMENTS[iid][0],
            "Direction": direction, "Volume": volume,
            "TimeFirstVolume": volume if first_volume is None else first_volume,
            "OpenDate": open_date, "OpenPrice": price, "TradeType": trade_type}


def fill(s, *lots):
    """Puts the lots into the position-detail book in the given order."""
    for n, d in enumerate(lots):
        s._PositionDetailDict[f"{d['InstrumentID']}{d['OpenDate']}{d['Direction']}{n}"] = d


def same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b and type(a) is type(b)


class Comb(quiet()):
    """A session without workers whose rate getters, frozen count and quote test answer from
    tables the test sets, and note every call."""

    margin = MARGIN
    frozen = FROZEN

    def note(self, *call):
        self.__dict__.setdefault("calls", []).append(call)

    def get_symbol_marginrate(self, InstrumentID="", block=True):
        self.note("get_symbol_marginrate", InstrumentID, block)
        return dict(self.margin)

    def get_symbol_commission(self, InstrumentID="", block=True):
        self.note("get_symbol_commission", InstrumentID, block)
        return dict(COMMISSION)

    def get_option_marginrate(self, InstrumentID, InputPrice, UnderlyingPrice=0, HedgeFlag="1",
                              block=True):
        self.note("get_option_marginrate", InstrumentID, InputPrice, block)
        return dict(self.margin)

    def get_option_commission(self, InstrumentID="", block=True):
        self.note("get_option_commission", InstrumentID, block)
        return dict(OPTION_COMMISSION)

    def get_frozen_pos(self, InstrumentID):
        self.note("get_frozen_pos", InstrumentID)
        return dict(self.frozen)

    def check_price(self, quote, price=None):
        self.note("check_price", quote["InstrumentID"])
        return quote.get("usable", True)

    def calls_of(self, name):
        return [c for c in self.__dict__.get("calls", []) if c[0] == name]
