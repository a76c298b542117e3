"""Helpers of the order tests: books of a small market, stand-ins for the quote, rate, position and
frozen-amount services the order checks call, and a recording API for the order sender."""
import glob
import math

from session_kit import quiet

NAN = math.nan

TRADING_DAY = "20250107"


def instrument(iid, exchange, **kw):
    rec = {"InstrumentID": iid, "ExchangeID": exchange, "ProductClass": "1", "OptionsType": "",
           "UnderlyingInstrID": "", "VolumeMultiple": 10, "PriceTick": 1.0,
           "MaxLimitOrderVolume": 500, "MinLimitOrderVolume": 1,
           "MaxMarketOrderVolume": 30, "MinMarketOrderVolume": 1}
    rec.update(kw)
    return rec


INSTRUMENTS = [
    instrument("rb2505", "SHFE"),
    instrument("sc2503", "INE", VolumeMultiple=1000, PriceTick=0.1),
    instrument("m2505", "DCE"),
    instrument("m2509", "DCE"),
    instrument("SR505", "CZCE"),
    instrument("SR509", "CZCE"),
    instrument("m2505-C-3000", "DCE", OptionsType="1", UnderlyingInstrID="m2505", PriceTick=0.5),
    instrument("m2505-P-3000", "DCE", OptionsType=2, UnderlyingInstrID="m2505", PriceTick=0.5),
    instrument("SP m2505&m2509", "DCE", ProductClass="3"),
    instrument("SPD SR505&SR509", "CZCE", ProductClass="3"),
]


def quote(iid, last, upper, lower, bid=None, ask=None, pre=None, **kw):
    q = {"InstrumentID": iid, "LastPrice": last, "BidPrice1": last if bid is None else bid,
         "AskPrice1": last + 1 if ask is None else ask, "UpperLimitPrice": upper,
         "LowerLimitPrice": lower, "BandingUpperPrice": 0.0, "BandingLowerPrice": 0.0,
         "PreSettlementPrice": last if pre is None else pre}
    q.update(kw)
    return q


QUOTES = [
    quote("rb2505", 3300.0, 3564.0, 3036.0, pre=3290.0),
    quote("sc2503", 560.0, 604.8, 515.2),
    quote("m2505", 2950.0, 3156.0, 2744.0, pre=2940.0),
    quote("m2509", 2980.0, 3193.0, 2777.0),
    quote("SR505", 5900.0, 6313.0, 5487.0),
    quote("SR509", 5950.0, 6366.0, 5534.0),
    quote("m2505-C-3000", 50.0, 256.0, 0.5, ask=50.5),
    quote("m2505-P-3000", 98.0, 304.0, 0.5, ask=98.5),
    quote("SP m2505&m2509", -30.0, 400.0, -400.0),
    quote("SPD SR505&SR509", -50.0, 800.0, -800.0),
]

ZERO_COMMISSION = {"OpenRatioByMoney": 0, "OpenRatioByVolume": 0, "CloseRatioByMoney": 0,
                   "CloseRatioByVolume": 0, "CloseTodayRatioByMoney": 0, "CloseTodayRatioByVolume": 0}


def position(**kw):
    p = {"pos_long": 0, "pos_short": 0, "pos_long_today": 0, "pos_short_today": 0,
         "pos_long_his": 0, "pos_short_his": 0, "long_frozen_today": 0, "long_frozen_his": 0,
         "short_frozen_today": 0, "short_frozen_his": 0, "margin_rate_long": 0.0,
         "margin_rate_short": 0.0, "margin_volume_long": 0.0, "margin_volume_short": 0.0}
    p.update(kw)
    return p


ZERO_FROZEN = {"short_frozen_today": 0, "long_frozen_today": 0, "short_frozen_his": 0,
               "long_frozen_his": 0}


class Desk(quiet()):
    """The order checks' neighbours as small stand-ins that note each call."""

    def get_quote(self, i):
        self.calls.append(("get_quote", i["InstrumentID"]))
        return self.quotes.get(i["InstrumentID"])

    def get_symbol_marginrate(self, InstrumentID="", block=True):
        self.calls.append(("get_symbol_marginrate", InstrumentID, block))
        return {}

    def get_symbol_commission(self, InstrumentID="", block=True):
        self.calls.append(("get_symbol_commission", InstrumentID, block))
        return self.commission.get(InstrumentID, ZERO_COMMISSION)

    def get_option_marginrate(self, InstrumentID, InputPrice, UnderlyingPrice=0, HedgeFlag="1",
                              block=True):
        self.calls.append(("get_option_marginrate", InstrumentID, InputPrice, block))
        return {}

    def get_option_commission(self, InstrumentID="", block=True):
        self.calls.append(("get_option_commission", InstrumentID, block))
        return self.commission.get(InstrumentID, dict(ZERO_COMMISSION, StrikeRatioByMoney=0,
                                                      StrikeRatioByVolume=0))

    def get_option_royalty(self, InstrumentID, InputPrice):
        return InputPrice * self._ProductPropertyDict[InstrumentID]["VolumeMultiple"]

    def get_option_magin(self, InstrumentID, InputPrice, UnderlyingPrice=0, HedgeFlag="1",
                         block=True):
        self.calls.append(("get_option_magin", InstrumentID, InputPrice, block))
        royalty = self.get_option_royalty(InstrumentID, InputPrice)
        fixed, mini = self.option_margin.get(InstrumentID, (0.0, 0.0))
        return mini if mini > royalty + fixed else royalty + fixed

    def get_position(self, InstrumentID="", block=True, _ctp=None):
        return self._Position.setdefault(InstrumentID, position())

    def get_frozen_pos(self, InstrumentID):
        return dict(self.frozen.get(InstrumentID, ZERO_FROZEN))

    def get_frozen_margin(self, InstrumentID="", block=False):
        self.calls.append(("get_frozen_margin", InstrumentID, block))
        return self.frozen_margin

    def get_frozen_commission(self, InstrumentID="", block=False):
        self.calls.append(("get_frozen_commission", InstrumentID, block))
        return self.frozen_commission


class OpenGate:
    def enable_reqtime(self, kw):
        return True

    def add_reqtime(self, kw):
        pass

    def clear(self):
        pass


class Api:
    """Records the order requests; `codes` makes a request name fail with that return code."""

    def __init__(self, real):
        self.real, self.codes, self.sent = real, {}, []

    def __getattr__(self, name):
        if name not in ("ReqOrderInsert", "ReqOrderAction"):
            return getattr(self.real, name)

        def send(field, rid):
            self.sent.append((name, field, rid))
            return self.codes.get(name, 0)
        return send


def account(**kw):
    a = {"Balance": 1000000.0, "PositionProfit": 0.0, "CurrMargin": 0.0, "FrozenMargin": 0.0,
         "FrozenCommission": 0.0, "FrozenCash": 0.0, "DeliveryMargin": 0.0}
    a.update(kw)
    return a


def order(**kw):
    o = {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": 3300.0, "Volume": 1,
         "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False, "HedgeFlag": "1",
         "advanced": None, "OrderMemo": "", "_signal_quote": {"LastPrice": 3300.0}}
    o.update(kw)
    return o


def log_text(s):
    return "".join(open(p, encoding="utf-8").read() for p in glob.glob(s._logfile + "/*.txt"))


def sent_orders(s):
    return [f for name, f, _ in s.CTradeApi.sent if name == "ReqOrderInsert"]
