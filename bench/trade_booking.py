"""Fills booked per second: the session's trade-return worker against a pure-Python port of the same
single-instrument open and close rules, over the same books, in one run.

The books start with 1,000 open lots across 50 instruments on SHFE, DCE and CZCE. The same
sequence of fills (opens and closes, close-today and close-yesterday) is booked by:
- the worker: each fill is a trade return on its channel, booked by `_checkOnRtnTrade` with
  everything a pass does (trade book, log line, lots, positions and account pushed, queries queued);
- the baseline: the Python port of the open and close rules alone (candidate scan, ordering by
  open date and trade id, the passes over Volume and TimeFirstVolume), called in a loop, with no
  channel, log, push or account.

Usage: python bench/trade_booking.py [--fills N]
"""
from __future__ import annotations

import argparse
import copy
import random
import sys
import tempfile
import time

sys.path.insert(0, "tests/trader")
sys.path.insert(0, "tests")

from tarvesk import weftchannel as wc  # noqa: E402
from tarvesk.libs import vantrel  # noqa: E402

from session_kit import SilentFront, quiet, stop_session, wait_until  # noqa: E402

TODAY, YESTERDAY = "20250107", "20250106"
EXCHANGES = ("SHFE", "DCE", "CZCE")


class Session(quiet(keep=("_whilereq", "_whilereq_order", "_checkrsp", "_checkOnRtnOrder",
                           "_NewQuote", "_save_data"))):
    rates = {"margin_rate_long": 0.1, "margin_rate_short": 0.1, "margin_volume_long": 0,
             "margin_volume_short": 0}

    def get_position(self, InstrumentID="", block=True, _ctp=None):
        return self.rates

    def get_frozen_margin(self, InstrumentID="", block=False):
        return 0.0

    def get_frozen_commission(self, InstrumentID="", block=False):
        return 0.0

    def get_trade_commission(self, InstrumentID="", TradeID="", block=False):
        return 1.0


def instruments():
    return {"i%02d" % k: {"ExchangeID": EXCHANGES[k % 3], "InstrumentID": "i%02d" % k,
                          "VolumeMultiple": 10, "OptionsType": "", "LongMarginRatio": 0.08,
                          "ShortMarginRatio": 0.08} for k in range(50)}


def lot(iid, ex, direction, date, tid, volume, price):
    return {"BrokerID": "9999", "InvestorID": "u1", "HedgeFlag": "1", "Direction": direction,
            "OpenDate": date, "TradeID": tid, "Volume": volume, "OpenPrice": price,
            "TradingDay": TODAY, "SettlementID": 1, "TradeType": "0", "ExchangeID": ex,
            "CloseProfitByDate": 0, "CloseProfitByTrade": 0, "PositionProfitByDate": 0.0,
            "PositionProfitByTrade": 0.0, "Margin": volume * price, "ExchMargin": volume * price,
            "MarginRateByMoney": 0.1, "MarginRateByVolume": 0, "LastSettlementPrice": price,
            "SettlementPrice": price, "CloseVolume": 0, "CloseAmount": 0,
            "TimeFirstVolume": volume if ex == "DCE" else 0, "InvestUnitID": "", "SpecPosiType": 0,
            "InstrumentID": iid, "CombInstrumentID": ""}


def books(table):
    details, n = {}, 0
    for iid, ins in table.items():
        for k in range(20):
            n += 1
            d = lot(iid, ins["ExchangeID"], "01"[k % 2], (TODAY, YESTERDAY)[k % 3 == 0],
                    "%12d" % n, 5, 3000.0 + k)
            details[iid + d["OpenDate"] + d["Direction"] + d["TradeID"] + "0"] = d
    return details


def fills(table, count, seed=7):
    rng = random.Random(seed)
    out = []
    for n in range(count):
        iid = "i%02d" % rng.randrange(50)
        ex = table[iid]["ExchangeID"]
        offset = rng.choice(("0", "3", "4") if ex == "SHFE" else ("0", "1"))
        out.append({"BrokerID": "9999", "InvestorID": "u1", "InstrumentID": iid, "ExchangeID": ex,
                    "TradeID": "%12d" % (100000 + n), "OrderSysID": "%12d" % (100000 + n),
                    "Direction": rng.choice("01"), "OffsetFlag": offset, "HedgeFlag": "1",
                    "Price": 3000.0 + rng.randrange(40), "Volume": rng.randint(1, 3),
                    "TradeDate": TODAY, "TradeTime": "09:30:00", "TradeType": "0",
                    "TradingDay": TODAY, "SettlementID": 1, "InvestUnitID": ""})
    return out


# ---- the baseline: the rules in Python ----

def py_is_option(entry):
    return entry.get("OptionsType") in ("1", "2", 1, 2)


def py_open(details, table, rates, t, trading_day):
    vm = table[t["InstrumentID"]]["VolumeMultiple"]
    is_long = t["Direction"] == "0"
    ex = t["ExchangeID"]
    rate = rates["margin_rate_long" if is_long else "margin_rate_short"]
    per = rates["margin_volume_long" if is_long else "margin_volume_short"]
    ratio = table[t["InstrumentID"]]["LongMarginRatio" if is_long else "ShortMarginRatio"]
    d = lot(t["InstrumentID"], ex, t["Direction"], t["TradingDay"], t["TradeID"], t["Volume"],
            t["Price"])
    d["Margin"] = t["Volume"] * (t["Price"] * vm * rate + per)
    d["ExchMargin"] = t["Volume"] * (t["Price"] * vm * ratio)
    d["TimeFirstVolume"] = t["Volume"] if ex in ("DCE", "GFEX") else 0
    key = d["InstrumentID"] + d["OpenDate"] + d["Direction"] + d["TradeID"] + d["TradeType"]
    if key not in details:
        details[key] = d


def py_pass(lots, need, field, scale, profits, price, vm, table, trading_day):
    for d in lots:
        r = d[field]
        if not r:
            continue
        close = min(r, need)
        left = max(r - close, 0)
        if scale:
            d["Margin"] = d["Margin"] / r * left
            d["ExchMargin"] = d["ExchMargin"] / r * left
        d["SettlementPrice"] = price
        if profits and not py_is_option(table[d["InstrumentID"]]):
            d["PositionProfitByDate"] = d["PositionProfitByDate"] / r * left
            d["PositionProfitByTrade"] = d["PositionProfitByTrade"] / r * left
            base = d["OpenPrice"] if d["OpenDate"] == trading_day else d["LastSettlementPrice"]
            if d["Direction"] == "0":
                d["CloseProfitByDate"] += close * (price - base) * vm
                d["CloseProfitByTrade"] += close * (price - d["OpenPrice"]) * vm
            elif d["Direction"] == "1":
                d["CloseProfitByDate"] += close * (base - price) * vm
                d["CloseProfitByTrade"] += close * (d["OpenPrice"] - price) * vm
        d[field] = left
        need -= close
        if need <= 0:
            break
    return need


def py_close(details, table, t, trading_day):
    ex = t["ExchangeID"]
    shfe = ex in ("SHFE", "INE")
    is_dce, is_czce = ex in ("DCE", "GFEX"), ex == "CZCE"
    offset = t["OffsetFlag"]

    def admits(d):
        if not shfe:
            return True
        if offset == "3":
            return d["OpenDate"] == trading_day
        if offset in ("1", "4"):
            return d["OpenDate"] != trading_day
        return offset in ("5", "6")

    filtered, single = [], []
    for d in details.values():
        if (d["Volume"] + d["TimeFirstVolume"] != 0 and d["InstrumentID"] == t["InstrumentID"]
                and d["Direction"] != t["Direction"] and admits(d)):
            filtered.append(d)
            if d["TradeType"] != "4":
                single.append(d)

    def key(d):
        return int(d["OpenDate"].replace(" ", "")), int(d["TradeID"].replace(" ", ""))

    filtered.sort(key=key)
    single.sort(key=key)
    vm = table[t["InstrumentID"]]["VolumeMultiple"]
    if ex in ("SHFE", "INE", "DCE", "CFFEX", "GFEX"):
        py_pass(filtered, t["Volume"], "TimeFirstVolume" if is_dce else "Volume", not is_dce, True,
                t["Price"], vm, table, trading_day)
    if is_dce or is_czce:
        py_pass(single, t["Volume"], "Volume", True, is_czce, t["Price"], vm, table, trading_day)


def baseline(table, details, trades):
    rates = Session.rates
    start = time.perf_counter()
    for t in trades:
        if t["OffsetFlag"] == "0":
            py_open(details, table, rates, t, TODAY)
        else:
            py_close(details, table, t, TODAY)
    return time.perf_counter() - start


def worker(table, details, trades, account_stamp=0.0):
    """Seconds the worker takes to book `trades`. An account stamped later than the fills (a broker
    answer newer than them) skips the account recomputation of each pass."""
    front = SilentFront()
    owner = {k: wc.ThreadChan() for k in ("ans_queue", "rtn_queue", "quote_queue",
                                          "ans_order_queue")}
    s = Session("9999", "u1", "pw", TradeFrontAddr=front.addr, flowfile=tempfile.mkdtemp(),
                AuthCode="AC", Notify=owner)
    try:
        s.TradingDay = TODAY
        s._ProductPropertyDict.update(table)
        s._PositionDetailDict.update(details)
        s._AccountDict.update({"local_timestamp": account_stamp, "static_balance": 1e9, "CashIn": 0.0,
                               "Commission": 0.0, "FrozenCash": 0.0, "DeliveryMargin": 0.0})
        for t in trades:
            oid = "1_1_" + t["OrderSysID"]
            s._OrderDict[oid] = {"order_id": oid, "InstrumentID": t["InstrumentID"],
                                 "ExchangeID": t["ExchangeID"], "OrderSysID": t["OrderSysID"],
                                 "Direction": t["Direction"], "CombOffsetFlag": t["OffsetFlag"],
                                 "OrderStatus": "0", "VolumeTraded": t["Volume"]}
        s._is_login = True
        time.sleep(1.2)  # the worker notices the login
        booked = 0
        start = time.perf_counter()
        for t in trades:
            s._OnRtnTradequeue.put({"rsp": dict(t)})
        rtn = owner["rtn_queue"]
        while booked < len(trades):
            if "trade" in rtn.get(timeout=30):
                booked += 1
        elapsed = time.perf_counter() - start
        assert wait_until(lambda: not s._order_trade)
        return elapsed
    finally:
        stop_session(s)
        front.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fills", type=int, default=2000)
    args = ap.parse_args()
    table = instruments()
    details = books(table)
    trades = fills(table, args.fills)
    py = baseline(table, copy.deepcopy(details), trades)
    cpp = worker(table, copy.deepcopy(details), trades)
    cpp_no_account = worker(table, copy.deepcopy(details), trades, account_stamp=1e18)
    print("baseline: a pure-Python port of the single-instrument open and close rules over the same "
          "dicts, without channel, log, pushes or account")
    print("%d fills, %d open lots across %d instruments" % (len(trades), len(details), len(table)))
    print("worker, whole pass            %10.0f fills/s  ratio %.2f x" % (len(trades) / cpp, py / cpp))
    print("worker, account not recomputed %9.0f fills/s  ratio %.2f x"
          % (len(trades) / cpp_no_account, py / cpp_no_account))
    print("baseline                      %10.0f fills/s" % (len(trades) / py))


if __name__ == "__main__":
    main()
