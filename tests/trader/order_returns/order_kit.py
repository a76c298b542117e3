"""Helpers of the order-return tests: a session class whose real order-return worker is fed by
hand, with small stand-ins for the services of other units it calls (order statistics, margin
rates and the position getter); records as the books hold them."""
import glob

from tarvesk.libs import vantrel

from session_kit import drain, quiet, wait_until

TRADING_DAY = "20250107"
FRONT, SESSION = 1, 7

# Rates the stand-in answers, per futures instrument.
RATES = {
    "m2505": (0.125, 0.25, 0, 2.0, 0.0625, 0.125),
    "m2509": (0.125, 0.25, 0, 2.0, 0.0625, 0.125),
    "SR505": (0.125, 0.125, 0, 0, 0.0625, 0.0625),
    "SR509": (0.125, 0.125, 0, 0, 0.0625, 0.0625),
    "cu2503": (0.25, 0.25, 0, 0, 0.125, 0.125),
    "cu2505": (0.25, 0.25, 0, 0, 0.125, 0.125),
}
RATE_KEYS = ("LongMarginRatioByMoney", "ShortMarginRatioByMoney", "LongMarginRatioByVolume",
             "ShortMarginRatioByVolume", "LongMarginRatio", "ShortMarginRatio")


class StandIns:
    """The services of other units that the worker calls, answering from small tables and noting
    how they were called."""

    def get_order_risk(self, InstrumentID=""):
        self.__dict__.setdefault("risk_calls", []).append(InstrumentID)
        return {"cancel_count": 1, "open_volume": 2, "order_count": 3, "self_trade_count": 0,
                "order_exe": 0, "otr": 0.5, "repeat": 0}

    def get_symbol_marginrate(self, InstrumentID="", block=True):
        held = self.data_lock._is_owned()
        self.__dict__.setdefault("rate_calls", []).append((InstrumentID, block, held))
        events = self.__dict__.get("events")
        if events is not None:
            events.append(("rate", InstrumentID))
        return dict(zip(RATE_KEYS, RATES[InstrumentID]))

    def get_position(self, InstrumentID="", block=True, _ctp=None):
        self.__dict__.setdefault("position_calls", []).append((InstrumentID, _ctp))
        return self._Position.setdefault(InstrumentID, {"pos_long": 0, "pos_short": 0})


class Desk(StandIns, quiet(keep=("_whilereq", "_whilereq_order", "_checkrsp", "_checkOnRtnTrade",
                                  "_NewQuote", "_save_data"))):
    """The real order-return worker, fed by hand; the senders and other workers stay idle."""


def live_class(base=vantrel.TraderApi):
    """The session as it runs against a front, with a stand-in only for a service it lacks."""
    names = ("get_order_risk", "get_symbol_marginrate")
    return type("Live", (base,), {n: StandIns.__dict__[n] for n in names if not hasattr(base, n)})


def instrument(iid, exchange, vm=10, options=""):
    return {"ExchangeID": exchange, "InstrumentID": iid, "OptionsType": options,
            "ProductClass": "2" if options else "1", "ProductID": iid.rstrip("0123456789"),
            "VolumeMultiple": vm, "LongMarginRatio": 0.08, "ShortMarginRatio": 0.09}


def lot(iid, direction, volume, price, trade_id, open_date="20250106", trade_type="0",
        exchange="DCE", margin=0.0, profits=(0.0, 0.0, 0.0, 0.0), rates=(0.1, 0.0)):
    d = {"InstrumentID": iid, "ExchangeID": exchange, "Direction": direction,
         "OpenDate": open_date, "TradeID": trade_id, "TradeType": trade_type, "Volume": volume,
         "TimeFirstVolume": volume, "OpenPrice": price, "LastSettlementPrice": price,
         "SettlementPrice": price, "Margin": margin, "ExchMargin": margin,
         "MarginRateByMoney": rates[0], "MarginRateByVolume": rates[1], "HedgeFlag": "1",
         "TradingDay": TRADING_DAY}
    d.update(zip(("PositionProfitByDate", "PositionProfitByTrade", "CloseProfitByDate",
                  "CloseProfitByTrade"), profits))
    return d


def lot_key(d, code=None):
    code = code if code is not None else ("4" if d["TradeType"] == "4" else "0")
    return d["InstrumentID"] + d["OpenDate"] + d["Direction"] + d["TradeID"] + code


def leg_record(com, leg_id, of_lot, total, comb, margin=0.0, exch=None):
    return {"ComTradeID": com, "OpenDate": of_lot["OpenDate"], "LegID": leg_id,
            "TradeID": of_lot["TradeID"], "InstrumentID": of_lot["InstrumentID"],
            "CombInstrumentID": comb, "Direction": of_lot["Direction"],
            "ExchangeID": of_lot["ExchangeID"], "TotalAmt": total, "Margin": margin,
            "ExchMargin": margin if exch is None else exch, "MarginRateByMoney": 0.1,
            "MarginRateByVolume": 0.0}


def leg_key(r):
    return f"{r['ComTradeID']}{r['OpenDate']}{r['LegID']}{r['TradeID']}"


def comb_action(comb, exchange, comb_direction, volume, direction="0", status="b",
                front=FRONT, session=SESSION, com_trade_id="", **kw):
    rec = {"ActionStatus": status, "BrokerID": "9999", "ComTradeID": com_trade_id,
           "CombDirection": comb_direction, "Direction": direction, "ExchangeID": exchange,
           "FrontID": front, "HedgeFlag": "1", "InstrumentID": comb, "InvestUnitID": "",
           "InvestorID": "u1", "SessionID": session, "SettlementID": 1,
           "StatusMsg": "组合成功" if status == "b" else "组合失败", "TradingDay": TRADING_DAY,
           "Volume": volume}
    rec.update(kw)
    return rec


class Feeder:
    """Puts CallbackMessages on the worker's channel; reads what the worker left behind."""

    def __init__(self, session, owner):
        self.s, self.owner = session, owner

    def __call__(self, reqfunc, rsp=None, nRequestID=None, bIsLast=None, pRspInfo=None,
                 reqoper="操作"):
        msg = {"rsp": rsp, "pRspInfo": pRspInfo, "nRequestID": nRequestID, "bIsLast": bIsLast,
               "reqfunc": reqfunc, "kw": {"reqfunc": "OrderInsert", "reqoper": reqoper}}
        self.s._OnRtnOrderqueue.put(msg)
        return msg

    def settle(self):
        """Waits until everything fed before has been handled (a marker error return)."""
        self.__dict__["marks"] = self.__dict__.get("marks", 0) + 1
        mark = "标记%d" % self.marks
        self("OnErrRtnCombActionInsert", {"InstrumentID": "x"}, pRspInfo={"ErrorMsg": mark})
        assert wait_until(lambda: mark in self.log(), 10), "the worker did not get to the marker"

    def push(self, timeout=10):
        return self.owner["rtn_queue"].get(timeout=timeout)

    def pushes(self):
        return drain(self.owner["rtn_queue"])

    def queued(self):
        return [item[3] for item in drain(self.s._sendReqQryqueue)]

    def saves(self):
        return drain(self.s._save_data_queue)

    def ack(self, timeout=10):
        return self.s._RoadOne.get(timeout=timeout)

    def log(self):
        return "".join(open(p, encoding="utf-8").read()
                       for p in glob.glob(self.s._logfile + "/*.txt"))

    def sent(self, rec_id, **record):
        """Files a request record as if a sender had just sent it."""
        record["nRequestID"] = rec_id
        self.s._ReqID[rec_id] = record
        return record


