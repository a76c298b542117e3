"""A pair strategy on the sample data: it acts on rb2405's quotes and trades m2405 too. Each order
is judged by its own instrument's market, whatever quote it carries, and each fill is dated by the
strategy's moment (the quote the replay released last), so the result table lists the fills in
the order they happened and its Commission never falls."""
import pathlib

import polars as pl
import pytest

from tarvesk.backtest import BackTest

from backtest_kit import run_with_orders

DATA = pathlib.Path(__file__).resolve().parents[2] / "data" / "backtest"
EVERY = 50  # the strategy acts on every 50th rb2405 quote


def command(iid, exchange, direction, price, signal):
    return {"reqfuncname": "insert_order", "InstrumentID": iid, "ExchangeID": exchange,
            "LimitPrice": price, "Volume": 1, "Direction": direction, "Offset": "Open",
            "_signal_quote": signal}


def pair_run(tmp_path, orders_on):
    """Replays the sample. On every EVERY-th rb2405 quote, orders_on(session, quote, last) gives the
    commands to send (`last`: the latest quote of each instrument the strategy was handed). Returns
    [(command, the rb2405 quote acted on, answer)] in the order sent, and the result table."""
    bt = BackTest([DATA / "rb2405.csv", DATA / "m2405.parquet"], DATA / "instruments.csv",
                  balance=1_000_000.0, result_file=tmp_path / "out")
    seen = 0

    def every(s, q, last):
        nonlocal seen
        if q["InstrumentID"] != "rb2405" or "m2405" not in last:
            return []
        seen += 1
        return [] if seen % EVERY else orders_on(s, q, last)

    return run_with_orders(tmp_path, bt, every)


def filled(answer):
    (rec,) = answer.values()
    return rec


def test_an_order_is_judged_by_its_own_instruments_last_price_not_the_quote_it_carries(tmp_path):
    """m2405 orders carrying rb2405's quote (about 3720, against m2405's 3150): a sell above
    m2405's own last price would rest and is refused naming m2405; a buy at m2405's ask fills
    there."""
    def orders(s, q, last):
        m = last["m2405"]
        return [command("m2405", "DCE", "Sell", m["LastPrice"] + 10, q),
                command("m2405", "DCE", "Buy", m["AskPrice1"], q)]

    sent, table = pair_run(tmp_path, orders)
    assert len(sent) >= 2 * 40
    for c, q, answer in sent:
        if c["Direction"] == "Sell":
            assert isinstance(answer, str), answer
            m_last = c["LimitPrice"] - 10
            assert (f"回测只成交能立即成交的报单:卖出限价{c['LimitPrice']!r}高于合约m2405的最新价"
                    f"{m_last!r},无法成交") in answer, answer
        else:
            assert isinstance(answer, dict), answer
            (trade,) = filled(answer)["trades_list"]
            assert (trade["InstrumentID"], trade["Price"]) == ("m2405", c["LimitPrice"])
    fills = table.filter(pl.col("Direction") != "")
    assert fills["Direction"].to_list() == ["Buy"] * (len(sent) // 2)
    assert fills["LimitPrice"].to_list() == [c["LimitPrice"] for c, _, _ in sent if c["Direction"] == "Buy"]


@pytest.mark.parametrize("stale", ["last m2405 quote handed", "get_quote snapshot"])
def test_a_fill_is_dated_by_the_strategys_moment_and_the_table_keeps_fill_order(tmp_path, stale):
    """On an rb2405 quote the strategy buys rb2405 with it, then m2405 with an older m2405 quote.
    Both fills take the rb2405 quote's time and trading day; over the whole run the table lists the
    fills in the order they were made and its Commission never falls."""
    older = []

    def orders(s, q, last):
        m = last["m2405"] if stale.startswith("last") else s.get_quote({"InstrumentID": "m2405"})
        older.append(m["ctp_datetime"] < q["ctp_datetime"])
        return [command("rb2405", "SHFE", "Buy", q["AskPrice1"], q),
                command("m2405", "DCE", "Buy", m["AskPrice1"], m)]

    sent, table = pair_run(tmp_path, orders)
    # The m2405 quote was older than the rb2405 one on most orders.
    assert sum(older) > len(older) // 2
    for c, q, answer in sent:
        (trade,) = filled(answer)["trades_list"]
        at = q["ctp_datetime"]
        assert (trade["TradeDate"], trade["TradeTime"], trade["TradingDay"]) == (
            at.strftime("%Y%m%d"), at.strftime("%H:%M:%S"), q["TradingDay"]), (c, trade)
    fills = table.filter(pl.col("Direction") != "")
    assert fills.select("InstrumentID", "LimitPrice").rows() == [
        (c["InstrumentID"], c["LimitPrice"]) for c, _, _ in sent]
    assert fills["ctp_datetime"].to_list() == [q["ctp_datetime"] for _, q, _ in sent]
    assert [str(d) for d in fills["TradingDay"]] == [str(q["TradingDay"]) for _, q, _ in sent]
    commission = table["Commission"]
    assert (commission.diff().drop_nulls() >= 0).all(), table.filter(commission.diff() < 0)
