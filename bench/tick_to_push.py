"""Ticks per second and per-tick latency (median, 99th percentile) from a tick to the owner's
position push, with 10 held instruments: the TraderApi tick worker side by side with a pure-Python
implementation of the same worker (filters, completion, quote book, combination prices, marking of
the position, its details and the account, pushes copied and ticks forwarded the way TraderApi
copies and forwards them) on the same ThreadChan channels, both fed the same ticks in the same run.
Also the whole road from the simulated front through MdApi and the trader to the owner. Target: the
TraderApi worker at least 3x the Python one.

    python bench/tick_to_push.py [--ticks N] [--pings M]
"""
from __future__ import annotations

import argparse
import copy
import json
import math
import pathlib
import statistics
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
SCENARIO = REPO / "data" / "sim" / "demo.json"
FAST_RATES = {"Session": 6, "ReqQry": 100, "OrderInsert": 6, "OrderAction": 6}
NAN = math.nan
sys.path.insert(0, str(REPO / "examples"))
from live_demo import held_instruments, stop_md  # noqa: E402

LEVELS = [(f"AskVolume{i}", f"AskPrice{i}") for i in range(1, 6)] + \
         [(f"BidVolume{i}", f"BidPrice{i}") for i in range(1, 6)]

# Details beyond the scenario's own, so that ten instruments are held.
EXTRA_DETAILS = [
    {"InstrumentID": "IF2503", "Direction": "0", "OpenDate": "20250106", "TradeID": "      400001",
     "Volume": 1, "OpenPrice": 3790.0},
    {"InstrumentID": "sc2503", "Direction": "1", "OpenDate": "20250106", "TradeID": "      400002",
     "Volume": 2, "OpenPrice": 565.0},
    {"InstrumentID": "si2505", "Direction": "0", "OpenDate": "20250107", "TradeID": "      400003",
     "Volume": 3, "OpenPrice": 11000.0},
    {"InstrumentID": "m2505-P-3000", "Direction": "1", "OpenDate": "20250106",
     "TradeID": "      400004", "Volume": 1, "OpenPrice": 60.0},
]


def wait_for(pred, timeout=30.0, what="set-up"):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise SystemExit(f"bench: timed out waiting for {what}")
        time.sleep(0.005)


# ---- the pure-Python worker -------------------------------------------------------------------

def legs_of(cid):
    parts = cid.split(" ")[-1].split("&")
    if len(parts) != 2:
        raise ValueError(cid)
    return parts


def is_option(prop):
    return prop["OptionsType"] in ("1", "2", 1, 2)


def within(q, key="LastPrice"):
    return q["LowerLimitPrice"] <= q[key] <= q["UpperLimitPrice"]


def spread_price(l1, l2):
    def pair(k1, k2):
        x1 = l1[k1]
        if not (l1["LowerLimitPrice"] <= x1 <= l1["UpperLimitPrice"]):
            return NAN
        x2 = l2[k2]
        if not (l2["LowerLimitPrice"] <= x2 <= l2["UpperLimitPrice"]):
            return NAN
        return x1 - x2

    out = {"LastPrice": pair("LastPrice", "LastPrice")}
    for i in range(1, 6):
        out[f"AskPrice{i}"] = pair(f"AskPrice{i}", f"BidPrice{i}")
        out[f"BidPrice{i}"] = pair(f"BidPrice{i}", f"AskPrice{i}")
        a, b = l1[f"AskVolume{i}"], l2[f"BidVolume{i}"]
        out[f"AskVolume{i}"] = b if b < a else a
        a, b = l1[f"BidVolume{i}"], l2[f"AskVolume{i}"]
        out[f"BidVolume{i}"] = b if b < a else a
    out["LowerLimitPrice"] = l1["LowerLimitPrice"] - l2["UpperLimitPrice"]
    out["UpperLimitPrice"] = l1["UpperLimitPrice"] - l2["LowerLimitPrice"]
    return out


PLAIN = {type(None), str, int, float, bool}


def snapshot(data):
    """The owner's copy of a push as TraderApi makes it: the dict copied whole, then its nested dicts
    replaced by their own copies and anything that is not a plain value by its copy.deepcopy."""
    if type(data) is not dict:
        return copy.deepcopy(data)
    out = data.copy()
    for k, v in out.items():
        t = type(v)
        if t is dict:
            out[k] = snapshot(v)
        elif t not in PLAIN:
            out[k] = copy.deepcopy(v)
    return out


class PyTickWorker:
    """The tick worker as a Python developer would write it, on copies of the trader's books."""

    def __init__(self, td, notify, market):
        with td.data_lock:
            self._ProductPropertyDict = copy.deepcopy(td._ProductPropertyDict)
            self._Position = copy.deepcopy(td._Position)
            self._PositionDetailDict = copy.deepcopy(td._PositionDetailDict)
            self._AccountDict = copy.deepcopy(td._AccountDict)
            self._Quote = copy.deepcopy(td._Quote)
        self.TradingDay = td.TradingDay
        self._UnsubQuote = set()
        self._is_login = True
        self.data_lock = threading.RLock()
        self._Notify = notify
        self._MarketDataqueue = market
        from tarvesk.weftchannel import ThreadChan

        self._quote_queue = ThreadChan()
        self.legs = {}
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def ReqBack(self, data, rtn):
        if "rtn_queue" in self._Notify:
            key = "quote_queue" if "quote" in data else "rtn_queue"
            self._Notify[key].put(snapshot(data))

    def sendreq(self, name, kw):
        pass

    def run(self):
        timer = time.time()
        while True:
            item = self._quote_queue.get()
            if item == "exception":
                return
            if not self._is_login:
                continue
            iid = item["InstrumentID"]
            if iid in self._UnsubQuote:
                continue
            old = self._Quote.get(iid)
            if old is not None and item["Volume"] == old["Volume"] and all(
                    item[v] == old[v] and (item[v] == 0 or item[p] == old[p]) for v, p in LEVELS):
                continue
            entry = self._ProductPropertyDict.get(iid)
            if entry is None:
                continue
            comb = "&" in iid
            sized = entry
            if comb:
                leg1, leg2 = legs_of(iid)
                sized = self._ProductPropertyDict[leg1]
                if leg1 in self._Quote and leg2 in self._Quote:
                    q1, q2 = self._Quote[leg1], self._Quote[leg2]
                    item["LastPrice"] = (q1["LastPrice"] - q2["LastPrice"]
                                         if within(q1) and within(q2) else NAN)
            item["ExchangeID"] = entry["ExchangeID"]
            item["ExchangeInstID"] = entry["ExchangeInstID"]
            text = str(sized["PriceTick"])
            item["price_decs"] = len(text.split(".", 1)[1]) if "." in text else 0
            ot = entry["OptionsType"]
            item["ins_class"] = ("CALL" if ot in ("1", 1) else "PUT" if ot in ("2", 2) else
                                 "COMB" if entry["ProductClass"] == "3" else "FUTURE")
            vm = sized["VolumeMultiple"]
            if item["Volume"] and item["Turnover"]:
                avg = item["Turnover"] / item["Volume"]
                item["AveragePrice"] = avg if item["ExchangeID"] == "CZCE" else avg / vm
            else:
                item["AveragePrice"] = NAN
            item["TradingDay"] = self.TradingDay
            now = time.localtime()
            item["ActionDay"] = time.strftime("%Y%m%d", now)
            if not item["UpdateTime"]:
                item["UpdateTime"] = time.strftime("%H:%M:%S", now)
            with self.data_lock:
                first = iid not in self._Quote
                if first:
                    self._Quote[iid] = item
                    if comb:
                        for leg in (leg1, leg2):
                            self.legs.setdefault(leg, []).append(iid)
                else:
                    self._Quote[iid].update(item)
                deps = self.dependents(iid)
                for cid in deps:
                    l1, l2 = legs_of(cid)
                    q1, q2 = self._Quote[l1], self._Quote[l2]
                    self._Quote[cid]["LastPrice"] = (q1["LastPrice"] - q2["LastPrice"]
                                                     if within(q1) and within(q2) else NAN)
                if iid in self._Position and iid in self._ProductPropertyDict:
                    self.mark(item, iid, vm)
            self.ReqBack({"quote": item, "return": True}, True)
            for cid in self.dependents(iid):
                self.ReqBack({"quote": self._Quote[cid], "return": True}, True)
            # As TraderApi forwards: the tick's own dict to the first channel unless the book holds
            # it, a copy to every other.
            for n, ch in enumerate(self._MarketDataqueue):
                ch.put(item if n == 0 and not first else dict(item))
            t = time.time()
            if t - timer > 10:
                timer = t
                self.sendreq("ReqQryTradingAccount", {"no_back": True, "no_log": True})

    def dependents(self, iid):
        out = []
        for cid in self.legs.get(iid, ()):
            if cid not in self._Quote:
                continue
            l1, l2 = legs_of(cid)
            if (l1 == iid and l2 in self._Quote) or (l2 == iid and l1 in self._Quote):
                out.append(cid)
        return out

    def mark(self, q, iid, vm):
        pos = self._Position[iid]
        if "&" in iid:
            l1, l2 = legs_of(iid)
            if l1 in self._Quote and l2 in self._Quote:
                sp = spread_price(self._Quote[l1], self._Quote[l2])
                self.mark_position(pos, sp["BidPrice1"], sp["AskPrice1"], vm)
        else:
            lp = q["LastPrice"]
            m = lp if q["UpperLimitPrice"] >= lp >= q["LowerLimitPrice"] else q["PreSettlementPrice"]
            self.mark_position(pos, m, m, vm)
            vol_key = "TimeFirstVolume" if q["ExchangeID"] in ("DCE", "GFEX") else "Volume"
            for key in list(self._PositionDetailDict):
                d = self._PositionDetailDict[key]
                if d["InstrumentID"] != iid or is_option(self._ProductPropertyDict[iid]):
                    continue
                dr = 1 if d["Direction"] in ("0", 0) else -1
                v = d[vol_key]
                if v > 0:
                    base = d["OpenPrice"] if d["OpenDate"] == self.TradingDay else d["LastSettlementPrice"]
                    d["PositionProfitByDate"] = (m - base) * v * vm * dr
                    d["PositionProfitByTrade"] = (m - d["OpenPrice"]) * v * vm * dr
                else:
                    d["PositionProfitByDate"] = d["PositionProfitByTrade"] = 0.0
        option_value = position_profit = float_profit = 0.0
        for p in [p for p in self._PositionDetailDict.values() if p["Volume"] > 0]:
            prop = self._ProductPropertyDict[p["InstrumentID"]]
            pvm = prop["VolumeMultiple"]
            if not is_option(prop):
                position_profit += p["PositionProfitByDate"]
                float_profit += p["PositionProfitByTrade"]
                continue
            qq = self._Quote.get(p["InstrumentID"])
            price = qq["LastPrice"] if qq is not None and within(qq) else p["SettlementPrice"]
            dr = 1 if p["Direction"] in ("0", 0) else -1
            option_value += p["Volume"] * pvm * price * dr
            float_profit += p["Volume"] * pvm * (price - p["OpenPrice"]) * dr
        a = self._AccountDict
        a["option_value"] = a["OptionValue"] = option_value
        a["PositionProfit"] = position_profit
        a["float_profit"] = float_profit
        a["Balance"] = a["static_balance"] + a["PositionProfit"] + a["CloseProfit"] + a["CashIn"] - a["Commission"]
        a["Available"] = (a["Balance"] - max(a["PositionProfit"], 0.0) - a["CurrMargin"] - a["FrozenMargin"]
                          - a["FrozenCommission"] - a["FrozenCash"] - a["DeliveryMargin"])
        a["market_balance"] = a["Balance"] + a["option_value"]
        a["risk_ratio"] = a["CurrMargin"] / a["Balance"] if a["Balance"] != 0 else 0.0
        a["market_risk_ratio"] = a["CurrMargin"] / a["market_balance"] if a["market_balance"] != 0 else 0.0
        self.ReqBack({"pos": {iid: pos}, "return": True}, True)
        self.ReqBack({"account": a, "return": True}, True)

    @staticmethod
    def mark_position(pos, b, a, vm):
        if pos["pos_long"]:
            pos["float_profit_long"] = (b - pos["open_price_long"]) * pos["pos_long"] * vm
            pos["position_profit_long"] = (b - pos["position_price_long"]) * pos["pos_long"] * vm
        else:
            pos["float_profit_long"] = pos["position_profit_long"] = NAN
        if pos["pos_short"]:
            pos["float_profit_short"] = (pos["open_price_short"] - a) * pos["pos_short"] * vm
            pos["position_profit_short"] = (pos["position_price_short"] - a) * pos["pos_short"] * vm
        else:
            pos["float_profit_short"] = pos["position_profit_short"] = NAN


# ---- set-up -----------------------------------------------------------------------------------

def scenario_file(folder):
    sc = json.loads(SCENARIO.read_text(encoding="utf-8"))
    sc["position_details"] += EXTRA_DETAILS
    sc["ticks"] = str(SCENARIO.parent / sc["ticks"])
    path = pathlib.Path(folder) / "bench.json"
    path.write_text(json.dumps(sc, ensure_ascii=False), encoding="utf-8")
    return path


def seed_positions(td):
    """The held instruments, each with its position computed and cached by the session's position service."""
    held = held_instruments(td)
    for iid in held:
        td.get_position(iid, _ctp=True)
    return held


def make_ticks(templates, ids, n, start_volume):
    """n distinct ticks, round robin over the held instruments, inside their price limits."""
    out = []
    for i in range(n):
        iid = ids[i % len(ids)]
        t = dict(templates[iid])
        lo, up = t["LowerLimitPrice"], t["UpperLimitPrice"]
        mid = (lo + up) / 2
        t["LastPrice"] = mid + ((i * 7) % 21 - 10) * (up - lo) / 400
        t["Volume"] = start_volume + i
        t["Turnover"] = t["Volume"] * t["LastPrice"]
        t["UpdateTime"] = "10:00:%02d" % (i % 60)
        for k in ("price_decs", "ins_class"):
            t.pop(k, None)
        out.append(t)
    return out


class Owner:
    def __init__(self, chan):
        self.notify = {"ans_queue": chan(), "rtn_queue": chan(), "quote_queue": chan(),
                       "ans_order_queue": chan()}
        self.market = [chan()]

    def clear(self):
        for ch in list(self.notify.values()) + self.market:
            while not ch.empty():
                ch.get_nowait()

    def next_position(self, iid=None):
        rtn = self.notify["rtn_queue"]
        while True:
            p = rtn.get(timeout=30)
            if "pos" in p and (iid is None or iid in p["pos"]):
                return p


def run_side(put, owner, ticks_tp, ticks_lat):
    owner.clear()
    t0 = time.perf_counter()
    for t in ticks_tp:
        put(t)
    for _ in ticks_tp:
        owner.next_position()
    elapsed = time.perf_counter() - t0
    owner.clear()
    lat = []
    for t in ticks_lat:
        s = time.perf_counter()
        put(t)
        owner.next_position()
        lat.append(time.perf_counter() - s)
    owner.clear()
    lat.sort()
    return {"tps": len(ticks_tp) / elapsed, "median": statistics.median(lat) * 1e6,
            "p99": lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1e6}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ticks", type=int, default=20000, help="ticks of the throughput runs")
    ap.add_argument("--pings", type=int, default=1000, help="ticks of the latency runs")
    args = ap.parse_args()

    from tarvesk import weftchannel as wc
    from tarvesk.libs import vantrel
    from tarvesk.simfront import SimFront

    with tempfile.TemporaryDirectory() as folder:
        sim = SimFront(scenario_file(folder)).start()
        owner = Owner(wc.ThreadChan)
        quotes, subs = wc.ThreadChan(), wc.ThreadChan()
        td = vantrel.TraderApi(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                               AuthCode=sim.auth_code, TradeFrontAddr=sim.td_front, flowfile=folder,
                               Notify=owner.notify, Subscribequeue=subs, quote_queue=quotes,
                               MarketDataqueue=owner.market, VTexception_queue=wc.ThreadChan())
        if owner.notify["ans_queue"].get(timeout=60) is not True:
            raise SystemExit("bench: the trader did not log in")
        ids = seed_positions(td)
        if len(ids) != 10:
            raise SystemExit(f"bench: {len(ids)} held instruments, not 10")
        wait_for(lambda: all(i in td._Quote for i in ids), what="the snapshots of the held instruments")
        with td.data_lock:
            templates = {i: copy.deepcopy(td._Quote[i]) for i in ids}
        py_owner = Owner(wc.ThreadChan)
        py = PyTickWorker(td, py_owner.notify, py_owner.market)

        results = {"TraderApi": [], "Python": []}
        volume = 10_000_000
        for _ in range(3):  # interleaved rounds; the best of each side counts
            for name, put, own in (("TraderApi", quotes.put, owner), ("Python", py._quote_queue.put, py_owner)):
                tp = make_ticks(templates, ids, args.ticks, volume)
                lat = make_ticks(templates, ids, args.pings, volume + args.ticks)
                volume += args.ticks + args.pings
                results[name].append(run_side(put, own, tp, lat))
        py._quote_queue.put("exception")

        # The whole road: simulated front -> MdApi -> quote channel -> trader -> owner.
        md_notify = {"ans_queue": wc.ThreadChan(), "rtn_queue": wc.ThreadChan()}
        md = vantrel.MdApi(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                           AuthCode=sim.auth_code, MdFrontAddr=sim.md_front, Subscribequeue=subs,
                           quote_queue=quotes, Notify=md_notify, _FTDmaxsize=dict(FAST_RATES),
                           flowfile=folder)
        md_notify["ans_queue"].get(timeout=30)
        subs.put({"Subscribe": ids})
        wait_for(lambda: all(sim.subscribers(i) for i in ids), what="the subscriptions")
        time.sleep(1.0)  # the first ticks after subscribing come and go before the clock starts
        owner.clear()
        road = []
        for i in range(min(args.pings, 500)):
            t = make_ticks(templates, ids, 1, volume + i)[0]
            s = time.perf_counter()
            sim.control.push_tick(InstrumentID=t["InstrumentID"], LastPrice=t["LastPrice"],
                                  Volume=t["Volume"])
            owner.next_position(t["InstrumentID"])
            road.append(time.perf_counter() - s)
        road.sort()
        owner.clear()
        td._exception_queue.put("bench over")
        wait_for(lambda: not td.exception.is_alive(), what="the trader's shutdown")
        stop_md(md)
        del md
        sim.stop()

    best = {k: max(v, key=lambda r: r["tps"]) for k, v in results.items()}
    fast = {k: min(v, key=lambda r: r["median"]) for k, v in results.items()}
    print("\nbaseline: the same tick worker in Python, on the same ThreadChan channels, pushes copied and ticks"
          " forwarded as TraderApi copies and forwards them")
    print(f"{len(ids)} held instruments, {args.ticks} ticks per throughput run, "
          f"{args.pings} per latency run, best of 3")
    for name in ("TraderApi", "Python"):
        print(f"  {name:9s}: {best[name]['tps']:10.0f} ticks/s   latency tick -> position push: "
              f"median {fast[name]['median']:7.1f} us, p99 {fast[name]['p99']:7.1f} us")
    ratio = best["TraderApi"]["tps"] / best["Python"]["tps"]
    print(f"  latency ratio (Python / TraderApi, median): {fast['Python']['median'] / fast['TraderApi']['median']:.2f}")
    print(f"  front -> MdApi -> trader -> owner: median {statistics.median(road) * 1e6:.1f} us, "
          f"p99 {road[min(len(road) - 1, int(len(road) * 0.99))] * 1e6:.1f} us over {len(road)} ticks")
    print(f"ratio TraderApi / pure Python (ticks/s): {ratio:.2f} "
          f"(target >= 3: {'met' if ratio >= 3 else 'NOT met'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
