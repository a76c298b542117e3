"""Helpers of the quote-processing tests: instruments, ticks, books and the owner's side."""
import math

TRADING_DAY = "20250107"

INSTRUMENTS = {
    # id: (exchange, multiplier, price tick, options type, product class)
    "rb2505": ("SHFE", 10, 1.0, "0", "1"),
    "cu2503": ("SHFE", 5, 10.0, "0", "1"),
    "SR505": ("CZCE", 10, 1.0, "0", "1"),
    "IF2503": ("CFFEX", 300, 0.2, "0", "1"),
    "m2505": ("DCE", 10, 1.0, "0", "1"),
    "m2509": ("DCE", 10, 1.0, "0", "1"),
    "si2505": ("GFEX", 5, 5.0, "0", "1"),
    "m2505-C-3000": ("DCE", 10, 0.5, "1", "2"),
    "m2505-P-3000": ("DCE", 10, 0.5, 2, "2"),
    "SP m2505&m2509": ("DCE", 10, 1.0, "0", "3"),
}


def instrument(iid, exchange, vm, tick, options, product):
    return {"InstrumentID": iid, "ExchangeID": exchange, "ExchangeInstID": iid.split(" ")[-1],
            "VolumeMultiple": vm, "PriceTick": tick, "OptionsType": options, "ProductClass": product}


def tick(iid, last=100.0, volume=10, lower=90.0, upper=110.0, **kw):
    """A TickDict as the market-data session publishes it: five levels around `last`."""
    t = {"TradingDay": "", "InstrumentID": iid, "ExchangeID": "", "ExchangeInstID": "",
         "LastPrice": last, "PreSettlementPrice": last, "Volume": volume,
         "Turnover": float(volume) * last * 10, "UpperLimitPrice": upper, "LowerLimitPrice": lower,
         "UpdateTime": "09:00:01", "UpdateMillisec": 0, "ActionDay": "19700101",
         "AveragePrice": 0.0}
    for i in range(1, 6):
        t[f"BidPrice{i}"] = last - i
        t[f"BidVolume{i}"] = i
        t[f"AskPrice{i}"] = last + i
        t[f"AskVolume{i}"] = 2 * i
    t.update(kw)
    return t


def account(**kw):
    a = {"static_balance": 1000000.0, "CloseProfit": 0.0, "CashIn": 0.0, "Commission": 0.0,
         "CurrMargin": 0.0, "FrozenMargin": 0.0, "FrozenCommission": 0.0, "FrozenCash": 0.0,
         "DeliveryMargin": 0.0, "Balance": 1000000.0, "Available": 1000000.0}
    a.update(kw)
    return a


def detail(iid, direction, volume, open_price, open_date=TRADING_DAY, settle=None, trade_id="1",
           **kw):
    d = {"InstrumentID": iid, "Direction": direction, "Volume": volume, "TimeFirstVolume": volume,
         "OpenDate": open_date, "OpenPrice": open_price,
         "LastSettlementPrice": open_price if settle is None else settle,
         "SettlementPrice": open_price if settle is None else settle, "TradeID": trade_id,
         "PositionProfitByDate": 0.0, "PositionProfitByTrade": 0.0}
    d.update(kw)
    return d


def position(pos_long=0, pos_short=0, open_long=math.nan, open_short=math.nan, price_long=None,
             price_short=None):
    return {"pos_long": pos_long, "pos_short": pos_short, "open_price_long": open_long,
            "open_price_short": open_short,
            "position_price_long": open_long if price_long is None else price_long,
            "position_price_short": open_short if price_short is None else price_short,
            "float_profit_long": 0.0, "position_profit_long": 0.0, "float_profit_short": 0.0,
            "position_profit_short": 0.0}


class Desk:
    """A logged-in session with hand-filled books and the owner's channels."""

    def __init__(self, session, notify, market):
        self.s = session
        self.notify = notify
        self.market = market

    def feed(self, *ticks):
        for t in ticks:
            self.s._quote_queue.put(t)

    def quote_push(self, timeout=5):
        return self.notify["quote_queue"].get(timeout=timeout)

    def rtn_push(self, timeout=5):
        return self.notify["rtn_queue"].get(timeout=timeout)

    def pushes(self, chan_name, wait=0.3):
        """Everything on an owner channel once the worker has been quiet for `wait` seconds."""
        chan = self.notify[chan_name]
        out = []
        while True:
            try:
                out.append(chan.get(timeout=wait))
            except Exception:
                return out

    def settle(self, marker="rb2505", last=101.0):
        """Feeds a marker tick and waits for its quote push, so everything before it is done."""
        self.feed(tick(marker, last=last, volume=int(last * 1000)))
        while True:
            p = self.quote_push()
            if p["quote"]["InstrumentID"] == marker and p["quote"]["LastPrice"] == last:
                return
