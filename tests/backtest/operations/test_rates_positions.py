"""Rates from the instrument table, the quote snapshot, flat positions, frozen amounts and the
instrument queries of the back-test session."""
import datetime
import math
import time

import polars as pl
import pytest

from tarvesk import weftchannel as wc

from backtest_kit import driver as replay_driver
from ops_kit import INFOS, driver, first_rows


@pytest.fixture
def bt(make_bt):
    return make_bt(driver())


def test_futures_rates_come_from_the_open_ratios(make_bt):
    infos = dict(INFOS, m2405=dict(INFOS["m2405"], OpenRatioByMoney=0.12, OpenRatioByVolume=5,
                                   LongMarginRatio=0.2))
    s = make_bt(driver(infos))
    m = s.get_symbol_marginrate("m2405")
    assert list(m.items()) == [("LongMarginRatioByMoney", 0.12), ("ShortMarginRatioByMoney", 0.12),
                               ("LongMarginRatioByVolume", 0), ("ShortMarginRatioByVolume", 0),
                               ("LongMarginRatio", 0.12), ("ShortMarginRatio", 0.12)]
    c = s.get_symbol_commission("m2405", block=False)
    assert list(c.values()) == [0, 5, 0, 5, 0, 5] and type(c["OpenRatioByVolume"]) is int
    c["OpenRatioByVolume"] = 99
    assert s.get_symbol_commission("m2405")["OpenRatioByVolume"] == 5
    with pytest.raises(KeyError):
        s.get_symbol_marginrate("nope")


def test_option_rates_from_the_record_zeros_and_the_bounded_wait(bt, capsys):
    m = bt.get_option_marginrate("au2406C500", 10.0)
    assert list(m.values()) == [2000.0, 1500.0, 0, 1800.0, 1200.0, 0, 0, 0, 0, 0, 0]
    assert list(bt.get_option_commission("au2406C500").values()) == [0.0, 2.0, 0.0, 1.0, 0.0, 0.5, 0.0, 1.0]
    assert bt.get_option_marginrate("au2406P480", 1.0, block=False) == dict.fromkeys(m, 0)
    bt._backtest_query_wait = 0.2
    started = time.monotonic()
    zeros = bt.get_option_commission("au2406P480", block=True)
    assert time.monotonic() - started < 5 and set(zeros.values()) == {0}
    assert "查询期权au2406P480手续费超时,请检查网络" in capsys.readouterr().out
    assert "OpenRatioByMoney" not in bt._ProductPropertyDict["au2406P480"]


@pytest.mark.parametrize("mini, expected", [(3000.0, 3000.0), (2500.0, 2500.0), (1000.0, 2500.0)])
def test_option_margin_is_the_larger_of_premium_plus_fixed_and_mini(make_bt, mini, expected):
    infos = dict(INFOS, au2406C500=dict(INFOS["au2406C500"], VolumeMultiple=10, MiniMargin=mini))
    s = make_bt(driver(infos))
    assert s.get_option_royalty("au2406C500", 50.0) == 500.0
    assert s.get_option_magin("au2406C500", 50.0) == expected


@pytest.mark.parametrize("tick, decs", [(0.2, 1), (0.05, 2), (1.0, 1), (0.0001, 4), (1e-05, 0),
                                        (1.5e-05, 5), (5, 0)])
def test_quote_snapshot_price_decs(make_bt, owner, tick, decs):
    infos = dict(INFOS, m2405=dict(INFOS["m2405"], PriceTick=tick))
    row = {"InstrumentID": "m2405", "TradingDay": "20240305", "LastPrice": 3000.0, "Volume": 2,
           "Turnover": 60000.0, "datetime": datetime.datetime(2024, 3, 5, 9)}
    s = make_bt(replay_driver(infos, quote_dfs=[[row]]), quote_queue=wc.ThreadChan())
    assert owner.quote.get(timeout=5)["quote"]["InstrumentID"] == "m2405"  # the replay reached it
    # Booked by the quote worker: the book's entry.
    q = s.get_quote({"InstrumentID": "m2405"})
    assert q["price_decs"] == decs and q["ins_class"] == "FUTURE"
    assert q["AveragePrice"] == 3000.0 and s._Quote["m2405"] is q
    assert s.get_quote({"InstrumentID": "m2405"}) is q
    # Unsubscribed: a snapshot of the row the replay released last, completed the same way.
    s._UnsubQuote.add("m2405")
    snap = s.get_quote({"InstrumentID": "m2405"})
    assert snap is not q and s._Quote["m2405"] is snap
    assert (snap["price_decs"], snap["ins_class"], snap["AveragePrice"]) == (decs, "FUTURE", 3000.0)


def test_quote_miss_without_a_quote_channel_is_none_with_a_reason(make_bt, capsys):
    rows = first_rows({"InstrumentID": "m2405", "LastPrice": 3000.0, "Volume": 0, "Turnover": 0.0})
    s = make_bt(driver(data_dfs=rows))
    assert s.get_quote({"InstrumentID": "m2405"}) is None
    assert "m2405行情失败" in capsys.readouterr().out and "m2405" not in s._Quote
    assert s.get_quote({"InstrumentID": "zz"}) is None


def test_flat_positions(bt):
    fut = bt.get_position("m2405")
    assert len(fut) == 38 and (fut["pos_long"], fut["margin"], fut["ins_class"]) == (0, 0.0, "FUTURE")
    assert math.isnan(fut["open_price_long"]) and math.isnan(fut["strike_price"])
    assert (fut["margin_rate_long"], fut["margin_volume_long"]) == (0.1, 0)
    assert fut["CloseTodayRatioByVolume"] == 1.5
    put = bt.get_position("au2406P480", block=False)
    assert put["ins_class"] == "PUT" and put["strike_price"] == 480.0
    assert list(put)[-2:] == ["StrikeRatioByMoney", "StrikeRatioByVolume"] and len(put) == 40
    assert bt.get_position("au2406P480") is put and bt.get_position("") is bt._Position
    comb = bt.get_position("SP m2405&m2409")
    assert comb["instrument_id"] == "SP m2405&m2409" and comb["exchange_id"] == "DCE"
    # An id the table does not know is answered empty, as the live session answers it.
    assert bt.get_position("SP a&b&c") == {} and bt.get_position_ctp("zz9999") == {}
    assert bt.get_position_ctp("m2405") is fut


def test_frozen_amounts_and_position_margin(bt):
    f = bt.get_frozen_pos("anything")
    assert list(f.items()) == [("short_frozen_today", 0), ("long_frozen_today", 0),
                               ("short_frozen_his", 0), ("long_frozen_his", 0)]
    f["long_frozen_his"] = 3
    assert bt.get_frozen_pos("x")["long_frozen_his"] == 0
    assert bt.get_frozen_margin() == 0.0 and bt.get_frozen_commission("m2405", True) == 0.0
    bt._Position["m2405"]["margin"] = 1200.0
    bt._Position["rb2405"]["margin"] = 800.0
    assert bt.get_pos_margin() == 2000.0


def test_instrument_queries(make_bt):
    infos = {
        "rb2410": {"ExchangeID": "SHFE", "ProductID": "rb", "ProductClass": "1", "OptionsType": "",
                   "InstLifePhase": "1", "ExpireDate": "20241015", "OpenRatioByMoney": 0.1,
                   "OpenRatioByVolume": 1},
        "rb2405": {"ExchangeID": "SHFE", "ProductID": "rb", "ProductClass": "1", "OptionsType": "",
                   "InstLifePhase": "1", "ExpireDate": "20240515", "OpenRatioByMoney": 0.1,
                   "OpenRatioByVolume": 1},
        "m2405": {"ExchangeID": "DCE", "ProductID": "m", "ProductClass": "1", "OptionsType": "",
                  "InstLifePhase": "0", "ExpireDate": "20240515", "OpenRatioByMoney": 0.1,
                  "OpenRatioByVolume": 1},
    }
    s = make_bt(driver(infos))
    assert s.get_symbols_info("", "", "future") is s._ProductPropertyData
    assert s.get_symbols_info() is s._ProductPropertyData
    shfe = s.get_symbols_info("", "SHFE")
    assert shfe["InstrumentID"].to_list() == ["rb2405", "rb2410"]
    assert shfe.schema["ExpireDate"] == pl.Date
    assert s.get_symbols_info("m", "", "Future").height == 0
    assert s.get_symbol_info("rb2405") is s._ProductPropertyDict["rb2405"]
    assert s.get_account() is s.get_account()
    with pytest.raises(KeyError):
        s.get_symbol_info("zz")


def _group(strikes, kind="1"):
    return pl.DataFrame({"InstrumentID": [f"o{k}" for k in strikes],
                         "StrikePrice": [float(k) for k in strikes],
                         "OptionsType": [kind] * len(strikes),
                         "expire_rest_days": [30] * len(strikes),
                         "ExpireDate": ["20240515"] * len(strikes)}).with_row_index("row_index")


STRIKES = list(range(5000, 6400, 100))


@pytest.mark.parametrize("price, level, kind, option, spread", [
    (5530, 1, "1", "o5400", 100.0),
    (5530, -2, "1", "o5700", 100.0),
    (5550, 0, "1", "o5500", 100.0),
    (5500, 0, "1", "o5500", 100.0),
    (5530, -9, "1", None, None),
    (7000, 0, "1", None, None),
    (5530, 1, "2", "o5600", 100.0),
])
def test_get_option(bt, price, level, kind, option, spread):
    pick = bt.get_option(price, level, _group(STRIKES, kind))
    assert list(pick) == ["option", "strike_price", "expire_rest_days", "ExpireDate", "spread"]
    assert (pick["option"], pick["spread"], pick["expire_rest_days"]) == (option, spread, 30)
