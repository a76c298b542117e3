"""Helpers of the position tests: a session whose rate and frozen-volume getters answer from
tables the test fills, so the aggregation can be checked against hand-worked numbers."""
import math

TRADING_DAY = "20250107"
EARLIER = "20250106"

ZERO_COMMISSION = ("OpenRatioByMoney", "OpenRatioByVolume", "CloseRatioByMoney",
                   "CloseRatioByVolume", "CloseTodayRatioByMoney", "CloseTodayRatioByVolume")
FROZEN_KEYS = ("short_frozen_today", "long_frozen_today", "short_frozen_his", "long_frozen_his")

POSITION_KEYS = [
    "pos_long", "pos_long_today", "pos_long_his", "open_price_long", "position_price_long",
    "long_frozen_today", "long_frozen_his", "pos_short", "pos_short_today", "pos_short_his",
    "open_price_short", "position_price_short", "short_frozen_today", "short_frozen_his",
    "position_profit_long", "float_profit_long", "position_profit_short", "float_profit_short",
    "margin", "exch_margin", "margin_long", "margin_short", "margin_rate_long",
    "margin_rate_short", "margin_volume_long", "margin_volume_short", "instrument_id",
    "exchange_id", "InstrumentID", "ExchangeID", "ins_class", "strike_price",
    "OpenRatioByMoney", "OpenRatioByVolume", "CloseRatioByMoney", "CloseRatioByVolume",
    "CloseTodayRatioByMoney", "CloseTodayRatioByVolume"]


class FeeTables:
    """Rate getters and frozen volumes from the dicts `margin_rates`, `commissions` and `frozen`
    of the instance; every call is noted in `fee_calls`."""

    def _note(self, *call):
        self.__dict__.setdefault("fee_calls", []).append(call)

    def get_symbol_marginrate(self, InstrumentID="", block=True):
        self._note("get_symbol_marginrate", InstrumentID, block)
        r = self._ProductPropertyDict[InstrumentID]
        m = {"LongMarginRatioByMoney": 0, "ShortMarginRatioByMoney": 0,
             "LongMarginRatioByVolume": 0, "ShortMarginRatioByVolume": 0}
        m.update(self.__dict__.get("margin_rates", {}).get(InstrumentID, {}))
        m["LongMarginRatio"] = r.get("LongMarginRatio", 0)
        m["ShortMarginRatio"] = r.get("ShortMarginRatio", 0)
        return m

    def get_symbol_commission(self, InstrumentID="", block=True):
        self._note("get_symbol_commission", InstrumentID, block)
        c = dict.fromkeys(ZERO_COMMISSION, 0.0)
        c.update(self.__dict__.get("commissions", {}).get(InstrumentID, {}))
        return c

    def get_option_marginrate(self, InstrumentID, InputPrice, UnderlyingPrice=0, HedgeFlag="1",
                              block=True):
        self._note("get_option_marginrate", InstrumentID, InputPrice, block)
        self._ProductPropertyDict[InstrumentID]
        m = {"FixedMargin": 1600.0, "MiniMargin": 1100.0, "Royalty": 0.0, "ExchFixedMargin": 0.0,
             "ExchMiniMargin": 0.0}
        m.update(dict.fromkeys(("LongMarginRatioByMoney", "ShortMarginRatioByMoney",
                                "LongMarginRatioByVolume", "ShortMarginRatioByVolume",
                                "LongMarginRatio", "ShortMarginRatio"), 0))
        return m

    def get_option_commission(self, InstrumentID="", block=True):
        self._note("get_option_commission", InstrumentID, block)
        c = dict.fromkeys(ZERO_COMMISSION + ("StrikeRatioByMoney", "StrikeRatioByVolume"), 0.0)
        c.update(self.__dict__.get("commissions", {}).get(InstrumentID, {}))
        return c

    def get_frozen_pos(self, InstrumentID):
        self._note("get_frozen_pos", InstrumentID)
        f = dict.fromkeys(FROZEN_KEYS, 0)
        f.update(self.__dict__.get("frozen", {}).get(InstrumentID, {}))
        return f


def instrument(iid, exchange="SHFE", vm=10, options="0", strike=0.0, product="1", **kw):
    r = {"InstrumentID": iid, "ExchangeID": exchange, "VolumeMultiple": vm, "OptionsType": options,
         "StrikePrice": strike, "ProductClass": product, "LongMarginRatio": 0.1,
         "ShortMarginRatio": 0.12}
    r.update(kw)
    return r


def detail(iid, direction, volume, open_price, open_date=TRADING_DAY, settle=None, trade_id="1",
           margin=0.0, exch_margin=0.0, trade_type="0", **kw):
    d = {"InstrumentID": iid, "Direction": direction, "Volume": volume,
         "TimeFirstVolume": volume, "OpenDate": open_date, "OpenPrice": open_price,
         "LastSettlementPrice": open_price if settle is None else settle, "TradeID": trade_id,
         "Margin": margin, "ExchMargin": exch_margin}
    d.update(kw)
    return d


def add_details(s, *details, trade_type="0"):
    for d in details:
        key = d["InstrumentID"] + d["OpenDate"] + d["Direction"] + d["TradeID"] + trade_type
        s._PositionDetailDict[key] = d


def leg(comb, iid, leg_id, direction, amount, com_trade_id="1", open_date=TRADING_DAY,
        trade_id=None, margin=0.0, exch_margin=0.0):
    return {"CombInstrumentID": comb, "InstrumentID": iid, "LegID": leg_id,
            "Direction": direction, "TotalAmt": amount, "ComTradeID": com_trade_id,
            "OpenDate": open_date, "TradeID": trade_id or f"{com_trade_id}-{leg_id}",
            "Margin": margin, "ExchMargin": exch_margin}


def hold_combination(s, comb, legs, prices):
    """Books combination leg records with the position details they hold for their legs
    (trade-type code "4"); `prices` gives each leg record's (OpenPrice, LastSettlementPrice)."""
    for r, (open_price, settle) in zip(legs, prices):
        s._PositionCombineDetailDict[r["ComTradeID"] + r["OpenDate"] + str(r["LegID"]) +
                                     r["TradeID"]] = r
        add_details(s, detail(r["InstrumentID"], r["Direction"], r["TotalAmt"], open_price,
                              open_date=r["OpenDate"], settle=settle, trade_id=r["TradeID"]),
                    trade_type="4")


def quote(last, lower=0.0, upper=1e9, pre_settle=None, bid=None, ask=None):
    """A QuoteDict with five levels: best bid `bid` (last - 1), best ask `ask` (last + 1)."""
    bid = last - 1 if bid is None else bid
    ask = last + 1 if ask is None else ask
    q = {"LastPrice": last, "LowerLimitPrice": lower, "UpperLimitPrice": upper,
         "PreSettlementPrice": last if pre_settle is None else pre_settle, "Volume": 10,
         "InstrumentID": "", "UpdateTime": "09:00:00", "UpdateMillisec": 0, "TradingDay": "",
         "ActionDay": "", "ExchangeID": "", "ExchangeInstID": "", "Turnover": 0.0,
         "AveragePrice": 0.0}
    for i in range(1, 6):
        q[f"BidPrice{i}"], q[f"BidVolume{i}"] = bid - (i - 1), i
        q[f"AskPrice{i}"], q[f"AskVolume{i}"] = ask + (i - 1), i
    return q


def is_nan(x):
    return isinstance(x, float) and math.isnan(x)
