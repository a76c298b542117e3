"""The example strategy, written once for a live session and for a back-test.

``MovingAverageCross`` follows one instrument's last price with a short and a long moving average
and holds one position of ``volume`` lots: long while the short average is above the long one,
short while it is below. Each cross turns the position round: it closes what it holds and opens
the other side, at the price of the quote that showed the cross. It is pure logic over quote
dicts; ``order_commands`` turns its orders into the commands a session takes on its command
channel, so the same code runs against ``TraderApi`` and ``TraderBackTestApi``.
"""
from __future__ import annotations

import itertools
import math
from collections import deque

_req_ids = itertools.count(1)

# The exchanges that keep today's lots apart from earlier ones: there a close of a position opened
# on the same trading day must say "CloseToday".
CLOSE_TODAY_EXCHANGES = frozenset({"SHFE", "INE"})


class MovingAverageCross:
    def __init__(self, instrument: str, short: int = 20, long: int = 60, volume: int = 1,
                 exchange_id: str = ""):
        """exchange_id: the instrument's exchange; on one of CLOSE_TODAY_EXCHANGES a close of a
        position opened on the same trading day is a "CloseToday"."""
        if not 0 < short < long:
            raise ValueError("the short window must be shorter than the long one")
        self.instrument, self.exchange_id, self.volume = instrument, exchange_id, volume
        self.close_today = exchange_id in CLOSE_TODAY_EXCHANGES
        self._opened_day: str | None = None
        self._short: deque[float] = deque(maxlen=short)
        self._long: deque[float] = deque(maxlen=long)
        self._window = long
        self._short_sum = self._long_sum = 0.0
        self._above: bool | None = None  # short average above the long one at the last full window
        self.position = 0  # +volume long, -volume short, 0 flat
        self.signals = 0

    def on_quote(self, quote: dict) -> list[dict]:
        """The orders this quote calls for: a list of {InstrumentID, Direction, Offset, Volume,
        LimitPrice}, empty when nothing crosses."""
        if quote.get("InstrumentID") != self.instrument:
            return []
        price = quote["LastPrice"]
        if not isinstance(price, (int, float)) or math.isnan(price):
            return []
        self._short_sum += price - (self._short[0] if len(self._short) == self._short.maxlen else 0.0)
        self._long_sum += price - (self._long[0] if len(self._long) == self._long.maxlen else 0.0)
        self._short.append(price)
        self._long.append(price)
        if len(self._long) < self._window:
            return []
        above = self._short_sum / len(self._short) > self._long_sum / len(self._long)
        crossed = self._above is not None and above != self._above
        self._above = above
        if not crossed:
            return []
        self.signals += 1
        target = self.volume if above else -self.volume
        orders = []
        day = quote.get("TradingDay")
        if self.position:
            offset = "CloseToday" if self.close_today and day == self._opened_day else "Close"
            orders.append(self._order("Sell" if self.position > 0 else "Buy", offset, abs(self.position), price))
        orders.append(self._order("Buy" if target > 0 else "Sell", "Open", abs(target), price))
        self.position, self._opened_day = target, day
        return orders

    def _order(self, direction: str, offset: str, volume: int, price: float) -> dict:
        return {"InstrumentID": self.instrument, "Direction": direction, "Offset": offset,
                "Volume": volume, "LimitPrice": price}


def order_commands(orders: list[dict], exchange_id: str, quote: dict) -> list[dict]:
    """insert_order commands for a session's command channel, carrying the quote acted on; each
    has a ReqID of its own, under which its answer comes back."""
    return [{"reqfuncname": "insert_order", "ReqID": next(_req_ids), "ExchangeID": exchange_id,
             "HedgeFlag": "1", "advanced": None, "OrderMemo": "ma_cross", "_signal_quote": quote, **o}
            for o in orders]


def new_fills(push: dict, seen: set[str]) -> dict[str, dict]:
    """The trades of a "trade" push on "rtn_queue" not counted before, by trade id; `seen` keeps
    the ids counted so far. Every login (the first and each after a dropped connection) pushes the
    whole trade book in the same shape as a fill's push, so the same fill arrives again then."""
    fresh = {tid: t for tid, t in push.get("trade", {}).items() if tid not in seen}
    seen.update(fresh)
    return fresh
