"""The trade book and its files through a burst of fills: each fill's booking does not frame the
whole day's trades and details again; the mirrors read current after each fill, the files are
written on their own time and whole at the stop."""
import os
import time

import polars as pl

from fault_kit import Owner, book_mismatches, wait_until

BOOK = {"LastPrice": 3310.0, "Volume": 100, "BidPrice1": 3309.0, "BidVolume1": 1000,
        "AskPrice1": 3311.0, "AskVolume1": 1000}
OPEN = {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": 3311.0, "Volume": 1,
        "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False, "HedgeFlag": "1",
        "advanced": None, "OrderMemo": "files"}


def read(td, name):
    return pl.read_csv(os.path.join(td._logfile, name), infer_schema_length=0)


def test_a_burst_of_fills_frames_the_trade_book_once_per_write(sim, tmp_path):
    sim.push_tick(InstrumentID="rb2505", **BOOK)  # a deep book: every order fills at once
    owner = Owner(sim, tmp_path)
    td = owner.td
    framed = []  # the height of each framing of the trade book, as the session sorts it
    sort = td.sort_by_datetime
    td.sort_by_datetime = lambda df, *cols: (framed.append(df.height), sort(df, *cols))[1]
    details_before = td._PositionDetailData.height
    burst = 20
    began = time.monotonic()
    for n in range(1, burst + 1):
        answer = td.insert_order(OPEN)
        assert isinstance(answer, dict), answer
        assert wait_until(lambda: len(td._TradeDict) == n)
    took = time.monotonic() - began
    # A write of the files at the first fill and at most one a second after: not one per fill.
    assert len(framed) <= 2 + took, (framed, took)
    # The mirror is framed again when read after a fill, not left as the last write framed it.
    assert wait_until(lambda: td._TradeData.height == burst)
    # A trade enters the trade book before the booking pass gives it its lot.
    assert wait_until(lambda: td._PositionDetailData.height == details_before + burst)
    # The last fills' write comes at the end of its gap, with no request after it.
    assert wait_until(lambda: read(td, "trade.csv").height == burst)
    td.insert_order(OPEN)
    assert wait_until(lambda: len(td._TradeDict) == burst + 1)
    # The account refresh after the burst goes once the orders leave it room in the front's budget.
    assert wait_until(lambda: book_mismatches(td, sim) == [])
    assert owner.stop() == []
    # The stop writes what the last fill asked for: nothing waits for the next gap.
    trades, details = read(td, "trade.csv"), read(td, "positiondetailtrade.csv")
    assert trades["TradeID"].to_list() == td._TradeData["TradeID"].to_list()
    assert details["TradeID"].to_list() == td._PositionDetailData["TradeID"].to_list()
    assert set(trades["TradeID"].to_list()) <= set(details["TradeID"].to_list())
    assert len(set(trades["TradeID"].to_list())) == burst + 1
    assert book_mismatches(td, sim) == []
