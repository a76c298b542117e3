"""Helpers of the trade-return tests: a session whose real trade-return worker is fed trade returns
by hand. The order records are put in the order book by the test; the fee, margin and position
services are small stand-ins with fixed rates."""
from tarvesk.libs import vantrel

from session_kit import quiet

TODAY = "20250107"
YESTERDAY = "20250106"

Idle = quiet(keep=("_whilereq", "_whilereq_order", "_checkrsp", "_checkOnRtnOrder", "_NewQuote",
                   "_save_data"))


class Booking(Idle):
    """Fixed rates: margin by money 0.1 on every instrument, commission 1.5 a trade."""
    rates = {"margin_rate_long": 0.1, "margin_rate_short": 0.1, "margin_volume_long": 0,
             "margin_volume_short": 0}
    symbol_rates = {"LongMarginRatioByMoney": 0.1, "ShortMarginRatioByMoney": 0.1,
                    "LongMarginRatioByVolume": 0.0, "ShortMarginRatioByVolume": 0.0,
                    "LongMarginRatio": 0.08, "ShortMarginRatio": 0.08}

    def get_position(self, InstrumentID="", block=True, _ctp=None):
        self.__dict__.setdefault("position_calls", []).append((InstrumentID, _ctp))
        return dict(self.rates, instrument=InstrumentID)

    def get_symbol_marginrate(self, InstrumentID="", block=True):
        self.__dict__.setdefault("rate_calls", []).append((InstrumentID, block))
        return dict(self.symbol_rates)

    def get_option_magin(self, InstrumentID, InputPrice, UnderlyingPrice=0, HedgeFlag="1",
                         block=True):
        return InputPrice * self._ProductPropertyDict[InstrumentID]["VolumeMultiple"] + 100.0

    def get_frozen_margin(self, InstrumentID="", block=False):
        return 0.0

    def get_frozen_commission(self, InstrumentID="", block=False):
        return 0.0

    def get_trade_commission(self, InstrumentID="", TradeID="", block=False):
        return 1.5


class BookingWithOrderReturns(Booking):
    """The same, with the session's own order-return worker."""
    _checkOnRtnOrder = vantrel.TraderApi._checkOnRtnOrder


def instrument(iid, exchange, vm=10, options=""):
    return {"ExchangeID": exchange, "InstrumentID": iid, "VolumeMultiple": vm,
            "OptionsType": options, "LongMarginRatio": 0.08, "ShortMarginRatio": 0.09,
            "LongMarginRatioByMoney": 0.1}


class Desk:
    """The session with its books and the owner's push channel."""

    def __init__(self, s, owner):
        self.s, self.owner = s, owner
        self.seq = 0

    def order(self, iid, exchange, sys_id, direction="0", offset="0", traded=1, status="0",
              **extra):
        oid = "1_1_%s" % sys_id
        rec = {"order_id": oid, "InstrumentID": iid, "ExchangeID": exchange,
               "OrderSysID": sys_id, "Direction": direction, "CombOffsetFlag": offset,
               "OrderStatus": status, "VolumeTraded": traded}
        rec.update(extra)
        self.s._OrderDict[oid] = rec
        return rec

    def trade(self, iid, exchange, sys_id, trade_id, direction, offset, volume, price,
              trade_type="0", day=TODAY):
        return {"BrokerID": "9999", "InvestorID": "u1", "InstrumentID": iid,
                "ExchangeID": exchange, "TradeID": trade_id, "Direction": direction,
                "OrderSysID": sys_id, "OffsetFlag": offset, "HedgeFlag": "1", "Price": price,
                "Volume": volume, "TradeDate": day, "TradeTime": "09:30:00",
                "TradeType": trade_type, "TradingDay": day, "SettlementID": 1,
                "InvestUnitID": ""}

    def send(self, rsp):
        self.s._OnRtnTradequeue.put({"rsp": rsp, "pRspInfo": None, "nRequestID": 0,
                                     "bIsLast": True, "reqfunc": "OnRtnTrade", "kw": {}})

    def pushes(self, until="trade", timeout=10):
        """Pushes to the owner up to and including the next push of kind `until`."""
        got = []
        while True:
            item = self.owner["rtn_queue"].get(timeout=timeout)
            got.append(item)
            if until in item:
                return got

    def book(self, rsp, timeout=10):
        self.send(rsp)
        return self.pushes(timeout=timeout)

    def lot(self, iid, date, direction, trade_id, code):
        return self.s._PositionDetailDict[iid + date + direction + trade_id + code]


def lot_record(iid, exchange, direction, date, trade_id, volume, price, margin, trade_type="0",
               tfv=None, profit=0.0, settle=None):
    return {"BrokerID": "9999", "InvestorID": "u1", "HedgeFlag": "1", "Direction": direction,
            "OpenDate": date, "TradeID": trade_id, "Volume": volume, "OpenPrice": price,
            "TradingDay": TODAY, "SettlementID": 1, "TradeType": trade_type,
            "ExchangeID": exchange, "CloseProfitByDate": 0, "CloseProfitByTrade": 0,
            "PositionProfitByDate": profit, "PositionProfitByTrade": profit, "Margin": margin,
            "ExchMargin": margin, "MarginRateByMoney": 0.1, "MarginRateByVolume": 0,
            "LastSettlementPrice": price if settle is None else settle,
            "SettlementPrice": price, "CloseVolume": 0, "CloseAmount": 0,
            "TimeFirstVolume": (volume if tfv is None else tfv), "InvestUnitID": "",
            "SpecPosiType": 0, "InstrumentID": iid, "CombInstrumentID": ""}


def leg_record(cid, leg, iid, comb, direction, date, trade_id, amt, margin, exchange):
    return {"BrokerID": "9999", "ComTradeID": cid, "CombInstrumentID": comb,
            "Direction": direction, "ExchMargin": margin, "ExchangeID": exchange,
            "HedgeFlag": "1", "InstrumentID": iid, "InvestUnitID": "", "InvestorID": "u1",
            "LegID": leg, "LegMultiple": 1, "Margin": margin, "MarginRateByMoney": 0.1,
            "MarginRateByVolume": 0.0, "OpenDate": date, "SettlementID": 1, "TotalAmt": amt,
            "TradeGroupID": cid, "TradeID": trade_id, "TradingDay": date}
