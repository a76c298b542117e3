"""What the getters hand out during a replay: a direct get_quote, get_position or get_account call
returns the session's own record, which later rows and fills change; the same question asked on
Reqqueue is answered with a copy of the record as it stood when the command ran."""
import datetime as dt

from tarvesk import weftchannel as wc
from tarvesk.backtest import BackTest

from backtest_kit import a1_ticks

INFOS = {"a1": {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 1.0,
                "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 2.0}}
PRICES = [100.0, 101.0, 103.0, 102.0, 106.0]
ASKED = ("get_quote", "get_position", "get_account")


def test_a_direct_getter_returns_the_sessions_record_and_reqqueue_a_copy(make_bt, owner, tmp_path):
    bt = BackTest(a1_ticks(PRICES, len(PRICES), dt.date(2024, 3, 5)), INFOS, balance=100_000.0,
                  result_file=tmp_path / "out")
    s = make_bt(bt, quote_queue=wc.ThreadChan())
    direct = {}
    while "backtestfinished" not in (item := owner.quote.get(timeout=10)):
        q = item["quote"]
        if direct:
            continue
        # On the first row: each question asked both ways, then a buy that fills at once.
        direct = {"get_quote": s.get_quote({"InstrumentID": "a1"}), "get_position": s.get_position("a1"),
                  "get_account": s.get_account()}
        owner.req.put({"reqfuncname": "get_quote", "ReqID": "get_quote", "InstrumentID": "a1"})
        owner.req.put({"reqfuncname": "get_position", "ReqID": "get_position", "InstrumentID": "a1",
                       "_ctp": None})
        owner.req.put({"reqfuncname": "get_account", "ReqID": "get_account"})
        owner.req.put({"reqfuncname": "insert_order", "ReqID": "buy", "InstrumentID": "a1",
                       "ExchangeID": "SHFE", "LimitPrice": q["AskPrice1"], "Volume": 1,
                       "Direction": "Buy", "Offset": "Open", "_signal_quote": q})
    # The replay thread ends once the results are written and the report printed.
    s.testquote.join(30)
    assert not s.testquote.is_alive()
    answers = {}
    while len(answers) < 4:
        got = owner.ans.get(timeout=10)
        if isinstance(got, dict):
            answers.update((k, v) for k, v in got.items() if k != "return")
    assert isinstance(answers["buy"], dict), answers["buy"]

    # The direct answers are the books' records, changed by the later rows and the fill.
    assert direct["get_quote"] is s._Quote["a1"] and direct["get_quote"]["LastPrice"] == PRICES[-1]
    assert direct["get_position"] is s.get_position("a1") and direct["get_position"]["pos_long"] == 1
    assert direct["get_account"] is s.get_account() and direct["get_account"]["Commission"] == 2.0
    # The Reqqueue answers are copies, as the books stood on the first row, before the fill.
    for name in ASKED:
        assert answers[name] is not direct[name]
    assert answers["get_quote"]["LastPrice"] == PRICES[0]
    assert answers["get_position"]["pos_long"] == 0
    assert answers["get_account"]["Commission"] == 0.0
