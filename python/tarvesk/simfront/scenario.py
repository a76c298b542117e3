"""Completes a scenario: record defaults, and the figures a broker derives from others (position summaries from
position details, margins from rates, the account from its balance), so a scenario file stays short and its
books agree with each other."""
from __future__ import annotations

import sys
from collections import OrderedDict

# CTP marks a price that does not exist (an empty book level, no trade yet) with the largest double.
NO_PRICE = sys.float_info.max

_SHFE_LIKE = ("SHFE", "INE")  # exchanges that keep today's and earlier positions apart
_PRICE_MEMBERS = ("OpenPrice", "HighestPrice", "LowestPrice", "ClosePrice", "SettlementPrice", "AveragePrice",
                  "CurrDelta", "PreDelta", "BandingUpperPrice", "BandingLowerPrice")


def _defaults(rec: dict, **values) -> dict:
    for key, value in values.items():
        rec.setdefault(key, value)
    return rec


def _rate(rates: list, inst: dict, hedge: str = "1"):
    """The instrument's own rate record, else its product's, else None."""
    for key in (inst["InstrumentID"], inst.get("ProductID")):
        for r in rates:
            if r.get("InstrumentID") == key and r.get("HedgeFlag", hedge) == hedge:
                return r
    return None


def prepare(sc: dict) -> dict:
    day = sc.setdefault("trading_day", "")
    if not day:
        raise ValueError("scenario needs a trading_day (YYYYMMDD)")
    broker = sc.setdefault("broker_id", "")
    investors = sc.setdefault("investors", [])
    if not investors:
        raise ValueError("scenario needs at least one investor")
    for inv in investors:
        if not inv.get("user_id"):
            raise ValueError("every investor needs a user_id")
        inv.setdefault("broker_id", broker)
    first = investors[0]

    instruments = sc.setdefault("instruments", [])
    by_id = {}
    for inst in instruments:
        if not inst.get("InstrumentID"):
            raise ValueError("every instrument needs an InstrumentID")
        iid = inst["InstrumentID"]
        exch = inst.get("ExchangeID", "")
        pc = inst.setdefault("ProductClass", "1")
        _defaults(inst, InstrumentName=iid, ExchangeInstID=iid, ProductID=iid.rstrip("0123456789"),
                  DeliveryYear=0, DeliveryMonth=0, MaxMarketOrderVolume=200, MinMarketOrderVolume=1,
                  MaxLimitOrderVolume=500, MinLimitOrderVolume=1, VolumeMultiple=1, PriceTick=1.0,
                  CreateDate=day, OpenDate=day, ExpireDate=day, StartDelivDate=day, EndDelivDate=day,
                  InstLifePhase="1", IsTrading=1, PositionType="2",
                  PositionDateType="1" if exch in _SHFE_LIKE else "2",
                  LongMarginRatio=0.0, ShortMarginRatio=0.0, MaxMarginSideAlgorithm="1" if pc == "1" else "0",
                  UnderlyingInstrID="", StrikePrice=0.0, OptionsType="",
                  UnderlyingMultiple=1.0 if pc == "2" else 0.0, CombinationType="0" if pc == "3" else "")
        by_id[iid] = inst

    def stamp(rec, investor=True):
        rec.setdefault("BrokerID", first["broker_id"])
        if investor:
            rec.setdefault("InvestorID", first["user_id"])
        return rec

    for key in ("margin_rates", "commission_rates", "option_trade_costs", "option_comm_rates"):
        for r in sc.setdefault(key, []):
            stamp(r)
            if key != "option_trade_costs":
                r.setdefault("InvestorRange", "1")
            if key in ("margin_rates", "option_trade_costs"):
                r.setdefault("HedgeFlag", "1")
            if "ExchangeID" not in r:
                owner = by_id.get(r.get("InstrumentID")) or next(
                    (i for i in instruments if i.get("ProductID") == r.get("InstrumentID")), None)
                if owner:
                    r["ExchangeID"] = owner["ExchangeID"]
    # the instrument table carries the futures margin ratios by money, as brokers fill it
    for inst in instruments:
        mr = _rate(sc["margin_rates"], inst)
        if mr and not inst["LongMarginRatio"]:
            inst["LongMarginRatio"] = mr.get("LongMarginRatioByMoney", 0.0)
            inst["ShortMarginRatio"] = mr.get("ShortMarginRatioByMoney", 0.0)

    # market snapshots: every member present, non-existent prices marked as CTP marks them
    depth = sc.setdefault("depth", [])
    for q in depth:
        inst = by_id.get(q.get("InstrumentID"))
        if inst is None:
            raise ValueError(f"depth record for unknown instrument {q.get('InstrumentID')!r}")
        _defaults(q, TradingDay=day, ActionDay=day, ExchangeID=inst["ExchangeID"], ExchangeInstID=q["InstrumentID"],
                  UpdateTime="08:59:00", UpdateMillisec=0, Volume=0, Turnover=0.0, OpenInterest=0.0,
                  PreOpenInterest=0.0)
        pre = q.setdefault("PreSettlementPrice", 0.0)
        q.setdefault("PreClosePrice", pre)
        q.setdefault("LastPrice", NO_PRICE if q["Volume"] == 0 else pre)
        for name in _PRICE_MEMBERS:
            q.setdefault(name, NO_PRICE)
        for lvl in range(1, 6):
            for side in ("Bid", "Ask"):
                q.setdefault(f"{side}Volume{lvl}", 0)
                q.setdefault(f"{side}Price{lvl}", NO_PRICE if q[f"{side}Volume{lvl}"] == 0 else pre)
    pre_settle = {q["InstrumentID"]: q["PreSettlementPrice"] for q in depth}

    # position details carried from earlier days: margins at the previous settlement price
    details = sc.setdefault("position_details", [])
    for d in details:
        stamp(d)
        inst = by_id.get(d.get("InstrumentID"))
        if inst is None:
            raise ValueError(f"position detail for unknown instrument {d.get('InstrumentID')!r}")
        mult = inst["VolumeMultiple"]
        settle = d.setdefault("LastSettlementPrice", pre_settle.get(inst["InstrumentID"], d.get("OpenPrice", 0.0)))
        _defaults(d, HedgeFlag="1", TradingDay=day, SettlementID=1, TradeType="0", ExchangeID=inst["ExchangeID"],
                  CloseProfitByDate=0.0, CloseProfitByTrade=0.0, PositionProfitByDate=0.0, CloseVolume=0,
                  CloseAmount=0.0, TimeFirstVolume=d.get("Volume", 0), SettlementPrice=settle, InvestUnitID="",
                  SpecPosiType="", CombInstrumentID="")
        sign = 1 if d["Direction"] == "0" else -1
        d.setdefault("PositionProfitByTrade", (settle - d["OpenPrice"]) * mult * d["Volume"] * sign)
        rate = _rate(sc["margin_rates"], inst) if inst["ProductClass"] == "1" else None
        by_money = by_volume = 0.0
        if rate:
            side = "Long" if d["Direction"] == "0" else "Short"
            by_money = rate.get(f"{side}MarginRatioByMoney", 0.0)
            by_volume = rate.get(f"{side}MarginRatioByVolume", 0.0)
        d.setdefault("MarginRateByMoney", by_money)
        d.setdefault("MarginRateByVolume", by_volume)
        margin = settle * mult * d["Volume"] * d["MarginRateByMoney"] + d["Volume"] * d["MarginRateByVolume"]
        d.setdefault("Margin", margin)
        d.setdefault("ExchMargin", d["Margin"])

    _bind_combinations(sc.setdefault("combine_details", []), details, by_id, day, stamp)

    if "positions" not in sc:
        sc["positions"] = _positions_from_details(details, by_id, day)
    for p in sc["positions"]:
        stamp(p)

    for key in ("orders", "trades"):
        for r in sc.setdefault(key, []):
            stamp(r)
            r.setdefault("TradingDay", day)
            r.setdefault("UserID", r["InvestorID"])

    if "comb_legs" not in sc:
        legs = []
        for inst in instruments:
            if inst["ProductClass"] != "3":
                continue
            pair = inst["InstrumentID"].split(" ")[-1].split("&")
            if len(pair) == 2:
                for n, (leg, direction) in enumerate(zip(pair, ("0", "1"))):
                    legs.append({"CombInstrumentID": inst["InstrumentID"], "LegID": n, "LegInstrumentID": leg,
                                 "Direction": direction, "LegMultiple": 1, "ImplyLevel": 1})
        sc["comb_legs"] = legs

    for inv in investors:
        acct = inv.setdefault("account", {})
        uid = inv["user_id"]
        own = [d for d in details if d["InvestorID"] == uid]
        margin = sum(d["Margin"] for d in own) + sum(c["Margin"] for c in sc["combine_details"]
                                                       if c["InvestorID"] == uid and c.get("TotalAmt", 0) > 0)
        _defaults(acct, BrokerID=inv["broker_id"], AccountID=uid, TradingDay=day, SettlementID=1, CurrencyID="CNY",
                  BizType="1", PreBalance=0.0, Deposit=0.0, Withdraw=0.0, CloseProfit=0.0, PositionProfit=0.0,
                  Commission=0.0, FrozenMargin=0.0, FrozenCash=0.0, FrozenCommission=0.0)
        acct.setdefault("PreMargin", margin)
        acct.setdefault("CurrMargin", margin)
        acct.setdefault("ExchangeMargin", margin)
        acct.setdefault("Balance", acct["PreBalance"] + acct["Deposit"] - acct["Withdraw"] + acct["CloseProfit"]
                        + acct["PositionProfit"] - acct["Commission"])
        acct.setdefault("Available", acct["Balance"] - acct["CurrMargin"] - acct["FrozenMargin"]
                        - acct["FrozenCash"] - acct["FrozenCommission"])
        acct.setdefault("WithdrawQuota", max(acct["Available"], 0.0))
        params = inv.setdefault("trading_params", {})
        _defaults(params, MarginPriceType="4", Algorithm="1", AvailIncludeCloseProfit="0", CurrencyID="CNY",
                  OptionRoyaltyPriceType="1")
        refs = [int(o["OrderRef"]) for o in sc["orders"]
                if o["InvestorID"] == uid and str(o.get("OrderRef", "")).strip().isdigit()]
        inv.setdefault("max_order_ref", max(refs, default=0))
    return sc


def _bind_combinations(combos: list, details: list, by_id: dict, day: str, stamp) -> None:
    """Lots bound in a carried combination become combination-derived lots (TradeType "4") without margin of
    their own; the combination is margined once, on the leg records of its dearer leg."""
    leg_margin: dict = {}
    explicit = {c.get("ComTradeID") for c in combos if "Margin" in c}
    for c in combos:
        stamp(c)
        _defaults(c, TradingDay=day, SettlementID=1, HedgeFlag="1", LegMultiple=1, TradeGroupID=0, InvestUnitID="",
                  MarginRateByMoney=0.0, MarginRateByVolume=0.0)
        if "ExchangeID" not in c and c.get("InstrumentID") in by_id:
            c["ExchangeID"] = by_id[c["InstrumentID"]]["ExchangeID"]
        lot = next((d for d in details if d["InvestorID"] == c["InvestorID"] and d["InstrumentID"] == c.get("InstrumentID")
                    and d["TradeID"] == c.get("TradeID") and d["OpenDate"] == c.get("OpenDate")
                    and d["Direction"] == c.get("Direction") and d["TradeType"] != "4"), None)
        bound = c.get("TotalAmt", 0)
        if lot is None or lot["Volume"] < bound:
            raise ValueError(f"combination leg {c.get('ComTradeID')!r}/{c.get('LegID')!r} has no open lot to bind")
        per, eper = lot["Margin"] / lot["Volume"], lot["ExchMargin"] / lot["Volume"]
        c["MarginRateByMoney"], c["MarginRateByVolume"] = lot["MarginRateByMoney"], lot["MarginRateByVolume"]
        if lot["Volume"] == bound:
            derived = lot
        else:
            derived = dict(lot, Volume=bound, TimeFirstVolume=0)
            for key in ("PositionProfitByTrade", "PositionProfitByDate"):
                derived[key] = lot[key] * bound / lot["Volume"]
                lot[key] -= derived[key]
            lot["Volume"] -= bound
            lot["Margin"], lot["ExchMargin"] = per * lot["Volume"], eper * lot["Volume"]
            details.append(derived)
        derived.update(TradeType="4", Margin=0.0, ExchMargin=0.0, CombInstrumentID=c["CombInstrumentID"])
        key = (c.get("ComTradeID"), c.get("LegID"))
        m, e = leg_margin.get(key, (0.0, 0.0))
        leg_margin[key] = (m + per * bound, e + eper * bound)
    for com in {c.get("ComTradeID") for c in combos} - explicit:
        legs = {lid: leg_margin.get((com, lid), (0.0, 0.0)) for lid in (0, 1)}
        dear = 0 if legs[0][0] >= legs[1][0] else 1
        for c in combos:
            if c.get("ComTradeID") == com:
                c["Margin"], c["ExchMargin"] = legs[dear] if c.get("LegID") == dear else (0.0, 0.0)


def _positions_from_details(details: list, by_id: dict, day: str) -> list:
    """Investor-position summaries as a broker reports them: one per instrument, direction, hedge flag and, on
    SHFE and INE, position date (today / earlier days); elsewhere one record holds both."""
    groups: "OrderedDict[tuple, list]" = OrderedDict()
    for d in details:
        inst = by_id[d["InstrumentID"]]
        split = inst["ExchangeID"] in _SHFE_LIKE
        today = d["OpenDate"] == day
        date = ("1" if today else "2") if split else "1"
        posi = "2" if d["Direction"] == "0" else "3"
        groups.setdefault((d["InvestorID"], d["InstrumentID"], posi, d["HedgeFlag"], date), []).append(d)
    out = []
    for (investor, iid, posi, hedge, date), ds in groups.items():
        inst = by_id[iid]
        mult = inst["VolumeMultiple"]
        total = sum(d["Volume"] for d in ds)
        yd = sum(d["Volume"] for d in ds if d["OpenDate"] != day)
        today = total - yd
        settle = ds[0]["LastSettlementPrice"]
        margin = sum(d["Margin"] for d in ds)
        out.append({
            "BrokerID": ds[0]["BrokerID"], "InvestorID": investor, "InstrumentID": iid,
            "ExchangeID": inst["ExchangeID"], "PosiDirection": posi, "HedgeFlag": hedge, "PositionDate": date,
            "YdPosition": yd, "Position": total, "TodayPosition": today, "OpenVolume": 0, "CloseVolume": 0,
            "OpenAmount": 0.0, "CloseAmount": 0.0,
            "PositionCost": sum((d["OpenPrice"] if d["OpenDate"] == day else d["LastSettlementPrice"])
                                * mult * d["Volume"] for d in ds),
            "OpenCost": sum(d["OpenPrice"] * mult * d["Volume"] for d in ds),
            "PreMargin": sum(d["Margin"] for d in ds if d["OpenDate"] != day),
            "UseMargin": margin, "ExchangeMargin": sum(d["ExchMargin"] for d in ds),
            "PreSettlementPrice": settle, "SettlementPrice": settle, "TradingDay": day, "SettlementID": 1,
            "MarginRateByMoney": ds[0]["MarginRateByMoney"], "MarginRateByVolume": ds[0]["MarginRateByVolume"],
            "PositionProfit": sum(d["PositionProfitByDate"] for d in ds), "CloseProfit": 0.0,
            "CloseProfitByDate": 0.0, "CloseProfitByTrade": 0.0, "Commission": 0.0,
        })
    return out
