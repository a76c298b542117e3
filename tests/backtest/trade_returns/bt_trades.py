"""Trades and orders for the back-test trade-return worker, and a way to run it over them."""
import copy

from tarvesk import weftstruct as ws

DAY = "20240102"
EARLIER = "20240101"


def _future(exchange, multiple, product):
    return {"ExchangeID": exchange, "ProductID": product, "VolumeMultiple": multiple,
            "PriceTick": 1.0, "ProductClass": "1", "OptionsType": "", "OpenRatioByMoney": 0.1,
            "OpenRatioByVolume": 0, "LongMarginRatio": 0.12, "ShortMarginRatio": 0.12}


INFOS = {
    "rb2405": _future("SHFE", 10, "rb"),
    "m2405": _future("DCE", 10, "m"),
    "m2409": _future("DCE", 5, "m"),
    "SR405": _future("CZCE", 10, "SR"),
    "SR409": _future("CZCE", 10, "SR"),
    "SP m2405&m2409": dict(_future("DCE", 10, "m"), ProductClass="3"),
    "SPD SR405&SR409": dict(_future("CZCE", 10, "SR"), ProductClass="3"),
}


def trade(iid, direction, offset, price, volume, tid, sysid="1", ttype="0", day=DAY):
    t = ws.Trade()
    t.update(InstrumentID=iid, ExchangeID=INFOS[iid]["ExchangeID"], Direction=direction,
             OffsetFlag=offset, Price=price, Volume=volume, TradeID=tid, OrderSysID=sysid,
             TradeType=ttype, TradingDay=day, TradeDate=day, TradeTime="09:30:00",
             HedgeFlag="1", BrokerID="9999", InvestorID="u1")
    return t


def put_order(s, oid, iid, sysid, traded, status="0", exchange=None, trades=()):
    o = ws.Order()
    o.update(order_id=oid, InstrumentID=iid, ExchangeID=exchange or INFOS[iid]["ExchangeID"],
             OrderSysID=sysid, OrderStatus=status, VolumeTraded=traded)
    o["trades_list"].extend(trades)
    s._OrderDict[oid] = o
    return o


def trade_id(t):
    return f"{t['ExchangeID']}_{t['OrderSysID']}_{t['TradeID']}"


def run(s, *trades):
    """Feeds the trades, then the stop sentinel, and runs the worker until it takes it."""
    for t in trades:
        s._OnRtnTradequeue.put({"rsp": t})
    s._OnRtnTradequeue.put("exception")
    s._checkOnRtnTrade()


def pushes(owner):
    out = []
    while not owner.rtn.empty():
        out.append(owner.rtn.get())
    return out


def lot(iid, direction, tid, volume, price, day=DAY, ttype="0", margin=0.0, exch=0.0,
        tfv=None, last_settlement=None, ppbd=0.0, ppbt=0.0):
    """A lot with the fields the closes read, stored as an open would store it."""
    return {"BrokerID": "9999", "InvestorID": "u1", "HedgeFlag": "1", "Direction": direction,
            "OpenDate": day, "TradeID": tid, "Volume": volume, "OpenPrice": price,
            "TradingDay": day, "SettlementID": 0, "TradeType": ttype,
            "ExchangeID": INFOS[iid]["ExchangeID"], "CloseProfitByDate": 0,
            "CloseProfitByTrade": 0, "PositionProfitByDate": ppbd, "PositionProfitByTrade": ppbt,
            "Margin": margin, "ExchMargin": exch, "MarginRateByMoney": 0.1,
            "MarginRateByVolume": 0, "LastSettlementPrice": last_settlement or price,
            "SettlementPrice": price, "CloseVolume": 0, "CloseAmount": 0,
            "TimeFirstVolume": volume if tfv is None else tfv, "InvestUnitID": "",
            "SpecPosiType": 0, "InstrumentID": iid, "CombInstrumentID": ""}


def add_lot(s, rec):
    key = rec["InstrumentID"] + rec["OpenDate"] + rec["Direction"] + rec["TradeID"] + rec["TradeType"]
    s._PositionDetailDict[key] = rec
    return key


def add_leg(s, comtradeid, leg, iid, comb, direction, tid, amount, margin, exch, day=DAY):
    rec = {"ComTradeID": comtradeid, "OpenDate": day, "LegID": leg, "TradeID": tid,
           "InstrumentID": iid, "CombInstrumentID": comb, "Direction": direction,
           "TotalAmt": amount, "Margin": margin, "ExchMargin": exch}
    key = f"{comtradeid}{day}{leg}{tid}"
    s._PositionCombineDetailDict[key] = rec
    return key


def snapshot(s):
    return copy.deepcopy((s._PositionDetailDict, s._PositionCombineDetailDict))
