"""An owner of a live session against the simulated fronts, and the comparison of the session's books
with the front's own. bench/soak.py uses both as well."""
import itertools
import json
import math
import pathlib
import time

from tarvesk.libs import vantrel
from tarvesk.weftchannel import ThreadChan


DEMO = pathlib.Path(__file__).resolve().parents[2] / "data" / "sim" / "demo.json"
LIFTED = 1_000_000


def day_of_fills(trades: int, lifted: bool) -> dict:
    """The demo scenario with `trades` fills of rb2505 on the day and a large balance; `lifted`:
    the front's query and packet limits out of the way."""
    sc = json.loads(DEMO.read_text(encoding="utf-8"))
    if lifted:
        sc.update(qry_freq=LIFTED, ftd_pkg_freq=LIFTED)
    sc["investors"][0]["account"]["PreBalance"] = 1e9
    user = sc["investors"][0]["user_id"]
    base = {"BrokerID": sc.get("broker_id", "9999"), "InvestorID": user, "TradeType": "0",
            "HedgeFlag": "1", "OffsetFlag": "0", "InstrumentID": "rb2505", "ExchangeID": "SHFE",
            "Price": 3300.0, "Volume": 1, "TradeDate": "20250107"}
    sc["trades"] = [dict(base, OrderSysID=f"{900000 + k // 4:>12}", TradeID=f"{k + 1:>12}",
                         OrderRef=str(100000 + k // 4), Direction="0" if k % 2 else "1",
                         TradeTime=f"{9 + k // 3600 % 6:02d}:{k // 60 % 60:02d}:{k % 60:02d}")
                    for k in range(trades)]
    return sc


def wait_until(pred, timeout=10.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


class Owner:
    """A strategy's side of one TraderApi (and, with md=True, one MdApi): every Notify channel, the
    command channels, and what has been pushed so far (with keep_pushes=False, as a long run's
    owner does, the order and trade pushes are read and let go)."""

    _req_ids = itertools.count(1)

    def __init__(self, sim, folder, md=False, login_timeout=30, keep_pushes=True,
                 session_class=None, **kw):
        self.sim = sim
        self.keep_pushes = keep_pushes
        self.ans, self.rtn, self.quote, self.ans_order = ThreadChan(), ThreadChan(), ThreadChan(), ThreadChan()
        self.req, self.orders, self.subs, self.stopped = ThreadChan(), ThreadChan(), ThreadChan(), ThreadChan()
        self.ticks = ThreadChan() if md else None
        notify = {"ans_queue": self.ans, "rtn_queue": self.rtn, "quote_queue": self.quote,
                  "ans_order_queue": self.ans_order}
        self.td = (session_class or vantrel.TraderApi)(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                                    AuthCode=sim.auth_code, TradeFrontAddr=sim.td_front, Notify=notify,
                                    Reqqueue=self.req, Orderqueue=self.orders, Subscribequeue=self.subs,
                                    quote_queue=self.ticks, VTexception_queue=self.stopped,
                                    flowfile=str(folder), **kw)
        self.md = None
        self.md_ans = ThreadChan()
        if md:
            self.md = vantrel.MdApi(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                                    AuthCode=sim.auth_code, MdFrontAddr=sim.md_front,
                                    Subscribequeue=self.subs, quote_queue=self.ticks,
                                    Notify={"ans_queue": self.md_ans}, flowfile=str(folder))
        self.logins = 0
        self.quotes_read = 0
        self.on_quote = None  # told of every quote push the owner reads
        self.pushed_trades = {}   # trade_id -> the records pushed for it
        self.pushed_orders = {}   # order_id -> statuses pushed, in order
        self.answers = {}
        self.ans_log = []  # every item of ans_queue, in order
        assert self.wait_login(login_timeout), "the session did not log in"
        if md:
            assert self.md_ans.get(timeout=login_timeout) is True

    def wait_login(self, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.take(timeout=0.05) and self.logins:
                return True
        return False

    def take(self, timeout=0.0):
        """Reads what the session delivered; True when something came."""
        got = False
        for chan in (self.ans, self.ans_order, self.rtn):
            while not chan.empty():
                got = True
                item = chan.get_nowait()
                if chan is self.ans:
                    self.ans_log.append(item)
                if item is True:
                    self.logins += 1
                elif "trade" in item:
                    for tid, t in item["trade"].items() if self.keep_pushes else ():
                        self.pushed_trades.setdefault(tid, []).append(t)
                elif "order" in item:
                    for oid, o in item["order"].items() if self.keep_pushes else ():
                        self.pushed_orders.setdefault(oid, []).append((o.get("OrderStatus"), o.get("VolumeTraded")))
                elif "return" in item and len(item) == 2:
                    (key, value), = [(k, v) for k, v in item.items() if k != "return"]
                    self.answers[key] = value
        while not self.quote.empty():
            push = self.quote.get_nowait()
            self.quotes_read += 1
            if self.on_quote is not None:
                self.on_quote(push)
        if not got and timeout:
            time.sleep(timeout)
        return got

    def command(self, chan, reqfuncname, **fields):
        rid = f"r{next(self._req_ids)}"
        chan.put({"reqfuncname": reqfuncname, "ReqID": rid, **fields})
        assert wait_until(lambda: (self.take(), rid in self.answers)[1], 35), reqfuncname
        return self.answers.pop(rid)

    def insert(self, instrument="rb2505", exchange="SHFE", price=3311.0, volume=1, direction="Buy",
               offset="Open", **more):
        return self.command(self.orders, "insert_order", InstrumentID=instrument, ExchangeID=exchange,
                            LimitPrice=price, Volume=volume, Direction=direction, Offset=offset,
                            avoid_self_trade=False, HedgeFlag="1", advanced=None, OrderMemo="fault", **more)

    def cancel(self, order_id):
        return self.command(self.orders, "cancel_order", order_id=order_id, OrderMemo="fault")

    def stop(self, timeout=20):
        """The owner's stop: a report on the exception channel ends every worker; then the market-data
        session is released. Returns the names of the session threads still alive."""
        td = self.td
        td._exception_queue.put("owner done")
        td.exception.join(timeout)
        for t in list(td.threads):
            t.join(5)
        alive = [t.name for t in list(td.threads) + [td.exception] if t.is_alive()]
        if self.md is not None:
            md = self.md
            md.Release()
            md._TimeFrequency.clear()
            for chan in (md._Subscribequeue, md._sendReqQryqueue, md._exception_queue):
                chan.put("exception")
            for t in list(md.threads) + [md.exception, md.init_queue]:
                t.join(5)
                if t.is_alive():
                    alive.append(t.name)
        return alive


def _ref(x):
    return int(str(x).strip() or 0)


def _close(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return abs(float(a or 0) - float(b or 0)) < 1e-6


def book_mismatches(td, sim):
    """What differs between the session's books and the simulated front's, as readable lines:
    orders (status, traded), trades, open position-detail lots, positions by side, and the account's
    margin, commission, close profit, position profit and balance."""
    bad = []
    with td.data_lock:
        orders = {k: dict(v) for k, v in td._OrderDict.items()}
        trades = {k: dict(v) for k, v in td._TradeDict.items()}
        details = [dict(v) for v in td._PositionDetailDict.values()]
        positions = {k: dict(v) for k, v in td._Position.items()}
        account = dict(td._AccountDict)
    user = sim.user_id
    for o in sim.book("orders"):
        if o.get("InvestorID", user) != user:
            continue
        oid = f"{o['FrontID']}_{o['SessionID']}_{_ref(o['OrderRef'])}"
        mine = orders.get(oid)
        if mine is None:
            bad.append(f"order {oid} missing")
        elif (mine.get("OrderStatus"), mine.get("VolumeTraded")) != (o["OrderStatus"], o["VolumeTraded"]):
            bad.append(f"order {oid}: {mine.get('OrderStatus')}/{mine.get('VolumeTraded')} "
                       f"!= front {o['OrderStatus']}/{o['VolumeTraded']}")
    front_trades = {(t["ExchangeID"], t["TradeID"].strip(), t["Direction"]): t["Volume"]
                    for t in sim.book("trades") if t.get("InvestorID", user) == user}
    my_trades = {(t["ExchangeID"], str(t["TradeID"]).strip(), t["Direction"]): t["Volume"]
                 for t in trades.values()}
    if front_trades != my_trades:
        bad.append(f"trades differ: front-only {sorted(set(front_trades) - set(my_trades))}, "
                   f"session-only {sorted(set(my_trades) - set(front_trades))}")

    def lots(rows):
        out = {}
        for r in rows:
            if r.get("Volume"):
                key = (r["InstrumentID"], r["Direction"], str(r["TradeID"]).strip())
                out[key] = out.get(key, 0) + r["Volume"]
        return out

    front_lots = lots(d for d in sim.book("position_details") if d.get("InvestorID", user) == user)
    if lots(details) != front_lots:
        mine = lots(details)
        bad.append(f"position details differ: front {sorted(set(front_lots.items()) - set(mine.items()))}, "
                   f"session {sorted(set(mine.items()) - set(front_lots.items()))}")
    sides = {}
    for p in sim.book("positions"):
        if p.get("InvestorID", user) != user:
            continue
        side = "pos_long" if p["PosiDirection"] == "2" else "pos_short"
        sides[(p["InstrumentID"], side)] = sides.get((p["InstrumentID"], side), 0) + p["Position"]
    for iid in {i for i, _ in sides} | set(positions):
        for side in ("pos_long", "pos_short"):
            want = sides.get((iid, side), 0)
            have = (positions.get(iid) or {}).get(side, 0) or 0
            if "&" not in iid and want != have:
                bad.append(f"position {iid} {side}: {have} != front {want}")
    acct = next(a for a in sim.book("accounts") if a["AccountID"] == user)
    for key in ("CurrMargin", "Commission", "CloseProfit", "PositionProfit", "Balance"):
        if not _close(account.get(key), acct[key]):
            bad.append(f"account {key}: {account.get(key)} != front {acct[key]}")
    return bad
