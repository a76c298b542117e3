"""How the back-test values the lots a close leaves. A lot is valued at its instrument's mark (the
last price within the limits, else the previous settlement) from the first quote of that instrument
after its fill on, and at its fill price until then; a close takes the oldest lots it may close
(on SHFE and INE today's for CloseToday, earlier days' for Close), and the lots left keep their
values. The balance is the same on every row whichever way the profit is split between the closed
and the held lots. A mark that cannot price a side (no number) leaves that side's lots as they were."""
import datetime as dt
import itertools
import pathlib

import polars as pl
import pytest

from tarvesk import weftchannel as wc
from tarvesk.backtest import BackTest

from backtest_kit import DATA, a1_ticks, command, pair_run
from session_kit import drain, wait_until

FEE = 1.5  # per lot, open and close alike
INFOS = {"a1": {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 1.0,
                "OpenRatioByMoney": 0.1, "OpenRatioByVolume": FEE}}
PRICES = [100.0, 101.0, 102.0, 103.0, 104.0, 105.0]  # three quotes a day over two days; last 105


def order(n, direction, offset, price, volume=1):
    return n, {"reqfuncname": "insert_order", "InstrumentID": "a1", "ExchangeID": "SHFE",
               "LimitPrice": price, "Volume": volume, "Direction": direction, "Offset": offset}


# (orders as (quote number, command), closing balance). Each case closes after lots were filled
# at different prices since a1's last quote; 100,000 to start, 10 a point.
CASES = {
    # Buys at 105, 107, 110 on the last quote (105), then a close at 104: the oldest lot (105)
    # goes, the two left stay at their fill prices (0 profit). 100,000 + (104 - 105) × 10 - 4 ×
    # 1.5 = 99,984.0 (the 107 or 110 lot would give 99,964.0 or 99,934.0; their average 107.33,
    # 99,960.67).
    "three buys after the last quote, one close": (
        [order(6, "Buy", "Open", 105.0), order(6, "Buy", "Open", 107.0),
         order(6, "Buy", "Open", 110.0), order(6, "Sell", "CloseToday", 104.0)], 99_984.0),
    # A close of 1 of a fill of 3 at 105, with 1 at 108 after it: 2 lots of the 3 stay at 105, the
    # 108 lot at 108. 100,000 + (104 - 105) × 10 - 5 × 1.5 = 99,982.5 (the average 105.75 would
    # give 99,975.0).
    "a partial close of one fill": (
        [order(6, "Buy", "Open", 105.0, 3), order(6, "Buy", "Open", 108.0),
         order(6, "Sell", "CloseToday", 104.0)], 99_982.5),
    # 2 lots bought at 104 on quote 5 are marked at 105 by quote 6 (+20); 1 more at 109 on quote
    # 6, then a close of 2 at 105 takes the two marked lots at their mark (0 more) and leaves the
    # 109 lot at 109. 100,000 + 20 + 0 - 5 × 1.5 = 100,012.5 (average 105.67: 99,985.83).
    "marked lots, then a fresh one": (
        [order(5, "Buy", "Open", 104.0, 2), order(6, "Buy", "Open", 109.0),
         order(6, "Sell", "CloseToday", 105.0, 2)], 100_012.5),
    # The short side: sells at 105 and 102 on the last quote, a buy close at 106 takes the 105
    # lot. 100,000 + (105 - 106) × 10 - 3 × 1.5 = 99,985.5 (average 103.5: 99,970.5).
    "two short lots, one bought back": (
        [order(6, "Sell", "Open", 105.0), order(6, "Sell", "Open", 102.0),
         order(6, "Buy", "CloseToday", 106.0)], 99_985.5),
}


@pytest.mark.parametrize("orders, closing", CASES.values(), ids=CASES.keys())
def test_a_close_leaves_each_lot_at_its_own_value(make_bt, owner, tmp_path, orders, closing):
    bt = BackTest(a1_ticks(PRICES, 3, dt.date(2024, 3, 5)), INFOS, balance=100_000.0,
                  result_file=tmp_path / "out")
    counted = itertools.count(1)
    table = run_orders(make_bt, owner, bt, orders, lambda q: next(counted))
    assert table.filter(pl.col("Direction").fill_null("") != "").height == len(orders)
    # The closing row, at the last quote, and the close's own row, the last fill.
    assert table["Balance"][-1] == pytest.approx(closing, abs=1e-6)
    fills = table.filter(pl.col("Direction").fill_null("") != "")
    assert fills["Balance"][-1] == pytest.approx(closing, abs=1e-6)


def run_orders(make_bt, owner, bt, orders, number):
    """Replays `bt`, sending each of `orders` ((n, command)) on the quote that number(quote) counts
    as the n-th (None: not counted), each to be filled. Returns the result table, once each of its
    rows is checked to hold Balance = PreBalance + PositionProfit + CloseProfit - Commission."""
    make_bt(bt, quote_queue=wc.ThreadChan())
    req = 0
    while "backtestfinished" not in (item := owner.quote.get(timeout=10)):
        n = number(item["quote"])
        for at, c in orders:
            if at != n:
                continue
            req += 1
            owner.req.put(dict(c, _signal_quote=item["quote"], ReqID=req))
            while not isinstance(answer := owner.ans.get(timeout=10), dict) or req not in answer:
                pass
            assert isinstance(answer[req], dict), answer
    drain(owner.rtn)
    out = pathlib.Path(bt.result_file) / "backtest_result.csv"
    assert wait_until(out.exists, 10)
    table = pl.read_csv(out)
    for r in table.iter_rows(named=True):
        assert r["Balance"] == pytest.approx(r["PreBalance"] + r["PositionProfit"] + r["CloseProfit"]
                                             - r["Commission"], abs=1e-6), r
    return table


class Recomputed:
    """The account by the stated rule, from the quotes and the fills alone."""

    def __init__(self, infos, balance):
        self.infos, self.cash, self.lots = infos, balance, []

    @staticmethod
    def mark(q):
        last = q["LastPrice"]
        return last if q["LowerLimitPrice"] <= last <= q["UpperLimitPrice"] else q["PreSettlementPrice"]

    def quote(self, q):
        for lot in self.lots:
            if lot["id"] == q["InstrumentID"]:
                lot["value"] = self.mark(q)

    def fill(self, c, day):
        iid, price, volume = c["InstrumentID"], c["LimitPrice"], c["Volume"]
        info = self.infos[iid]
        self.cash -= volume * info["OpenRatioByVolume"]
        long_side = (c["Direction"] == "Buy") == (c["Offset"] == "Open")
        if c["Offset"] == "Open":
            self.lots.append({"id": iid, "long": long_side, "day": day, "open": price,
                              "value": price, "volume": volume})
            return
        shfe = info["ExchangeID"] in ("SHFE", "INE")
        left = volume
        for lot in self.lots:  # in fill order: oldest first
            if lot["id"] != iid or lot["long"] != long_side or not lot["volume"] or not left:
                continue
            if shfe and (lot["day"] == day) != (c["Offset"] == "CloseToday"):
                continue
            n = min(left, lot["volume"])
            sign = 1 if long_side else -1
            self.cash += (price - lot["open"]) * n * info["VolumeMultiple"] * sign
            lot["volume"] -= n
            left -= n
        assert left == 0, (c, day)

    def balance(self):
        return self.cash + sum((lot["value"] - lot["open"]) * lot["volume"] * (1 if lot["long"] else -1)
                               * self.infos[lot["id"]]["VolumeMultiple"] for lot in self.lots)


def test_every_row_of_a_pair_run_is_the_balance_the_rule_gives(tmp_path):
    """Opens at two prices and closes on both legs of a pair on every 50th rb2405 quote: rb2405
    closes today's lots and earlier days', m2405 (DCE) the oldest of either; m2405's fills are
    after its own last quote. Every fill row, day row and the closing row holds the balance
    recomputed from the quotes and the fills."""
    infos = {r["InstrumentID"]: r for r in pl.read_csv(DATA / "instruments.csv").iter_rows(named=True)}
    events, acts = [], itertools.count()

    def orders(s, q, last):
        k, m = next(acts), last["m2405"]
        held = s.get_position("rb2405")["pos_long"]
        out = [command("rb2405", "SHFE", "Buy", q["AskPrice1"], q),
               command("rb2405", "SHFE", "Buy", q["AskPrice1"] + 3, q, volume=2),
               command("rb2405", "SHFE", "Sell", q["BidPrice1"], q, "CloseToday", 2)]
        if held:
            out.append(command("rb2405", "SHFE", "Sell", q["BidPrice1"], q, "Close"))
        out += [command("m2405", "DCE", "Buy", m["AskPrice1"], q, volume=2),
                command("m2405", "DCE", "Buy", m["AskPrice1"] + 2, q),
                command("m2405", "DCE", "Sell", m["BidPrice1"], q, "Close", 1 + k % 2)]
        events.append(("act", len(out)))
        return out

    sent, table = pair_run(tmp_path, orders, on_quote=lambda q: events.append(("quote", q)))
    book, at, day = Recomputed(infos, 1_000_000.0), iter(sent), None
    want_fills, want_days = [], []
    for kind, what in events:
        if kind == "quote":
            book.quote(what)
            if what["TradingDay"] != day:
                day = what["TradingDay"]
                want_days.append(book.balance())
            continue
        for c, q, answer in itertools.islice(at, what):
            if isinstance(answer, dict):
                book.fill(c, q["TradingDay"])
                want_fills.append((c["InstrumentID"], c["Offset"], book.balance()))
    offsets = [(i, o) for i, o, _ in want_fills]
    assert {("rb2405", "Close"), ("rb2405", "CloseToday"), ("m2405", "Close")} <= set(offsets)
    is_fill = pl.col("Direction").fill_null("") != ""
    fills = table.filter(is_fill)
    assert fills.select("InstrumentID", "CombOffsetFlag").rows() == offsets
    wrong = [(r, want) for r, (_, _, want) in zip(fills.iter_rows(named=True), want_fills)
             if r["Balance"] != pytest.approx(want, abs=1e-6)]
    assert not wrong, f"{len(wrong)} of {len(want_fills)} fill rows, first {wrong[:3]}"
    days = table.filter(~is_fill)["Balance"].to_list()
    assert days[:-1] == pytest.approx(want_days, abs=1e-6)
    assert days[-1] == pytest.approx(book.balance(), abs=1e-6)  # the closing row


# A spread held as one instrument (an entry without ProductClass "3" fills at its own id) is
# marked from its legs' best prices: the long side at leg 1's bid less leg 2's ask, the short at
# leg 1's ask less leg 2's bid. A leg without a price on the side the mark reads leaves that side
# as it stood, so the lots filled since the last mark keep their fill prices, and a close then
# takes the oldest at its own value. 100,000 to start, 10 a point, 1.5 a lot.
SPREAD = "SP a1&a2"
SPREAD_INFOS = {iid: {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 1.0,
                      "OpenRatioByMoney": 0.1, "OpenRatioByVolume": FEE}
                for iid in ("a1", "a2", SPREAD)}


def spread_ticks(no_price):
    """Three instants a second apart of a1, a2 and the spread (in that order at each); at the second,
    the leg and side named by `no_price` (("a1", "Bid") say) has no price."""
    rows = []
    for k in range(3):
        for iid, last in (("a1", 110.0 + k), ("a2", 100.0), (SPREAD, 10.0 + k)):
            bid, ask = last - 1, last + 1
            if k == 1 and no_price[0] == iid:
                bid, ask = (None, ask) if no_price[1] == "Bid" else (bid, None)
            rows.append({"InstrumentID": iid, "TradingDay": "20240305", "ActionDay": "20240305",
                         "UpdateTime": f"09:00:0{k}", "UpdateMillisec": 0, "LastPrice": last,
                         "Volume": k + 1, "Turnover": last * 10.0 * (k + 1), "UpperLimitPrice": 200.0,
                         "LowerLimitPrice": 1.0, "PreSettlementPrice": last, "BidPrice1": bid,
                         "BidVolume1": 3, "AskPrice1": ask, "AskVolume1": 4})
    return [pl.DataFrame([r for r in rows if r["InstrumentID"] == iid])
            for iid in ("a1", "a2", SPREAD)]


def spread(n, direction, offset, price, volume=1):
    return n, {"reqfuncname": "insert_order", "InstrumentID": SPREAD, "ExchangeID": "SHFE",
               "LimitPrice": price, "Volume": volume, "Direction": direction, "Offset": offset}


# (the leg and side without a price at the second instant, orders as (the spread's own quote
# number, command), the Balance of each fill row, and of the closing row).
SKIPPED = {
    # Buys at 11 and 13 on the first quote; the second cannot price the long side (a1 has no bid),
    # so both lots stay at their fill prices, and a close of one at 10 takes the 11 lot:
    # (10 - 11) × 10 = -10, the 13 lot at 13 adds nothing. The third quote marks the 13 lot at
    # 111 - 101 = 10: -30 more. (Their average 12 would give -20 at the close.)
    "long lots, a1 without a bid": (
        ("a1", "Bid"), [spread(1, "Buy", "Open", 11.0), spread(1, "Buy", "Open", 13.0),
                        spread(2, "Sell", "CloseToday", 10.0)],
        [100_000.0 - FEE, 100_000.0 - 2 * FEE, 100_000.0 - 10.0 - 3 * FEE],
        100_000.0 - 40.0 - 3 * FEE),
    # Sells at 9 and 7; the second quote cannot price the short side (a2 has no bid), and a buy
    # back of one at 12 takes the 9 lot: (9 - 12) × 10 = -30, the 7 lot at 7 adds nothing. The
    # third marks the 7 lot at 113 - 99 = 14: -70 more. (The average 8 would give -40 at the close.)
    "short lots, a2 without a bid": (
        ("a2", "Bid"), [spread(1, "Sell", "Open", 9.0), spread(1, "Sell", "Open", 7.0),
                        spread(2, "Buy", "CloseToday", 12.0)],
        [100_000.0 - FEE, 100_000.0 - 2 * FEE, 100_000.0 - 30.0 - 3 * FEE],
        100_000.0 - 100.0 - 3 * FEE),
}


@pytest.mark.parametrize("no_price, orders, fills, closing", SKIPPED.values(), ids=SKIPPED.keys())
def test_a_mark_without_a_price_keeps_the_lots_filled_since_the_last(make_bt, owner, tmp_path,
                                                                    no_price, orders, fills, closing):
    bt = BackTest(spread_ticks(no_price), SPREAD_INFOS, balance=100_000.0, result_file=tmp_path / "out")
    seen = set()

    def own(q):
        # The spread's own quotes: its book entry is handed again, priced anew, on each leg's quote.
        if q["InstrumentID"] != SPREAD or q["datetime"] in seen:
            return None
        seen.add(q["datetime"])
        return len(seen)

    table = run_orders(make_bt, owner, bt, orders, own)
    # Every row: the day's (nothing held yet), the fills', the closing row's.
    assert table["Direction"].fill_null("").to_list() == ["", *(c["Direction"] for _, c in orders), ""]
    assert table["Balance"].to_list() == pytest.approx([100_000.0, *fills, closing], abs=1e-6)
