"""An order fills only while its own market trades. Three legs over one trading day: rb2405 and
m2405 trade their night to 23:00, ag2406 to 02:30; the strategy orders each leg at moments of the
night, the close and the day, whichever leg's quote is the moment. A leg whose session has ended
is refused, naming it and its last quote's time; a quiet hour inside a session and an order
seconds after a leg's last tick before its close still fill. A combination fills only while both
its legs' markets trade."""
import datetime as dt

import polars as pl
import pytest

from tarvesk.backtest import BackTest

from backtest_kit import run_with_orders

INFOS = {
    "rb2405": {"ExchangeID": "SHFE", "ProductID": "rb", "VolumeMultiple": 10, "PriceTick": 1.0,
               "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 3.0},
    "m2405": {"ExchangeID": "DCE", "ProductID": "m", "VolumeMultiple": 10, "PriceTick": 1.0,
              "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 1.5},
    "ag2406": {"ExchangeID": "SHFE", "ProductID": "ag", "VolumeMultiple": 15, "PriceTick": 1.0,
               "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 2.0},
}
COMB = "SP rb2405&ag2406"  # no quotes of its own: priced from its legs
INFOS[COMB] = {**INFOS["rb2405"], "ProductClass": "3"}
TRADING_DAY = "20240305"  # a Tuesday: its night opens on Monday evening
EVENING, MORNING = dt.datetime(2024, 3, 4), dt.datetime(2024, 3, 5)
DAY_SPANS = [("09:00:00", "10:14:59"), ("10:30:00", "11:29:59"), ("13:30:00", "14:59:59")]


def at(day, clock):
    return dt.datetime.combine(day.date(), dt.time.fromisoformat(clock))


def ticks(iid, base, offset, night_until, quiet=None):
    """Ticks of `iid` every 30 s, `offset` seconds past each half minute (so each leg's ticks are
    its own moments): the night from 21:00 on Monday evening to `night_until`, then the day's
    sessions; none within `quiet` (a span of the day)."""
    spans = [(at(EVENING, "21:00:00"), night_until)]
    spans += [(at(MORNING, a), at(MORNING, b)) for a, b in DAY_SPANS]
    rows = []
    for start, end in spans:
        t = start + dt.timedelta(seconds=offset)
        while t <= end:
            if not (quiet and quiet[0] < t < quiet[1]):
                k = len(rows)
                price = base + k % 5
                rows.append({"InstrumentID": iid, "TradingDay": TRADING_DAY,
                             "ActionDay": t.strftime("%Y%m%d"),
                             "UpdateTime": t.strftime("%H:%M:%S"),
                             "UpdateMillisec": 0, "LastPrice": price, "Volume": k + 1,
                             "Turnover": price * 10.0 * (k + 1), "UpperLimitPrice": base * 1.1,
                             "LowerLimitPrice": base * 0.9, "PreSettlementPrice": base,
                             "BidPrice1": price - 1, "BidVolume1": 3, "AskPrice1": price + 1,
                             "AskVolume1": 4})
            t += dt.timedelta(seconds=30)
    return pl.DataFrame(rows)


QUIET = (at(MORNING, "13:40:05"), at(MORNING, "14:40:05"))  # m2405's quiet hour


def legs():
    return [ticks("rb2405", 3600.0, 0, at(EVENING, "22:59:59")),
            ticks("m2405", 3050.0, 5, at(EVENING, "22:59:59"), quiet=QUIET),
            ticks("ag2406", 7800.0, 10, at(MORNING, "02:29:59"))]


# Where the load's bells of these legs came from: the exchanges' published hours (the legs' hours
# are their products' real ones).
TABLE = "交易所公布的交易时段"


def ended(iid, last, close="23:00:00", source=TABLE):
    return f"回测只成交交易时段内的报单:合约{iid}的交易时段已于{close}收盘({source}),最后行情时间{last},无法成交"


# (case, the moment: whose tick and when, the leg ordered, the refusal's text or None: fills)
CASES = [
    ("closed night leg rb at 01:00", "ag2406", at(MORNING, "01:00:10"), "rb2405",
     ended("rb2405", "2024-03-04 22:59:30")),
    ("closed night leg m at 01:00", "ag2406", at(MORNING, "01:00:10"), "m2405",
     ended("m2405", "2024-03-04 22:59:35")),
    ("open night leg ag at 01:00", "ag2406", at(MORNING, "01:00:10"), "ag2406", None),
    ("rb seconds after its last tick before its close", "ag2406", at(EVENING, "22:59:40"),
     "rb2405", None),
    ("m seconds after its last tick before its close", "ag2406", at(EVENING, "22:59:40"),
     "m2405", None),
    ("rb just after its close", "ag2406", at(EVENING, "23:00:10"), "rb2405",
     ended("rb2405", "2024-03-04 22:59:30")),
    ("m half an hour into a quiet hour", "ag2406", at(MORNING, "14:10:10"), "m2405", None),
    ("m at the end of a quiet hour", "ag2406", at(MORNING, "14:39:40"), "m2405", None),
    # Its night's last quote stands into the day: no call auction opens the day after a night.
    ("m at the day's open before its first quote of the day", "rb2405", at(MORNING, "09:00:00"),
     "m2405", None),
    ("ag after the day's open", "rb2405", at(MORNING, "09:00:30"), "ag2406", None),
    ("a combination with a closed leg", "ag2406", at(MORNING, "01:00:10"), COMB,
     ended("rb2405", "2024-03-04 22:59:30")),
    ("a combination with both legs open", "ag2406", at(EVENING, "22:59:40"), COMB, None),
]


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("sessions")
    bt = BackTest(legs(), INFOS, balance=1_000_000.0, result_file=tmp / "out")
    plan = {}
    for case, whose, moment, leg, _ in CASES:
        plan.setdefault((whose, moment), []).append((case, leg))

    def orders_on(s, q, last):
        out = []
        for case, leg in plan.get((q["InstrumentID"], q["ctp_datetime"]), []):
            out.append({"reqfuncname": "insert_order", "InstrumentID": leg,
                        "ExchangeID": INFOS[leg]["ExchangeID"],
                        # The combination pays at most its legs' spread (about -4200).
                        "LimitPrice": -4000.0 if leg == COMB else last[leg]["LastPrice"] + 2,
                        "Volume": 1, "Direction": "Buy", "Offset": "Open", "_signal_quote": q,
                        "case": case})
        return out

    sent, table = run_with_orders(tmp, bt, orders_on)
    return bt, {c["case"]: (c, q, answer) for c, q, answer in sent}, table


def test_the_driver_reads_each_legs_sessions_from_its_own_quotes(run):
    """rb2405's and m2405's nights close at 23:00, ag2406's at 02:30; each session opens at its
    exchange's bell, whenever a leg's first tick comes; m2405's quiet hour is within a session, the
    midday break and the 15-minute morning pause are not."""
    bt, _, _ = run
    t = dt.time.fromisoformat
    day = [(t("09:00:00"), t("10:15:00")), (t("10:30:00"), t("11:30:00")), (t("13:30:00"), t("15:00:00"))]
    assert bt.trading_sessions == {
        "rb2405": [(t("21:00:00"), t("23:00:00")), *day],
        "m2405": [(t("21:00:00"), t("23:00:00")), *day],
        "ag2406": [(t("21:00:00"), t("02:30:00")), *day],
    }


@pytest.mark.parametrize("case,whose,moment,leg,refusal", CASES, ids=[c[0] for c in CASES])
def test_an_order_fills_only_while_its_own_market_trades(run, case, whose, moment, leg, refusal):
    _, sent, table = run
    command, quote, answer = sent[case]
    assert (quote["InstrumentID"], quote["ctp_datetime"]) == (whose, moment)
    fills = table.filter(pl.col("Direction") != "")
    mine = fills.filter((pl.col("ctp_datetime") == moment) & (pl.col("InstrumentID") == leg))
    if refusal is not None:
        assert isinstance(answer, str) and refusal in answer, answer
        assert mine.height == 0, mine
        return
    assert isinstance(answer, dict), answer
    (order,) = answer.values()
    trades = order["trades_list"]
    # A combination fills as its two legs, each at its own last price; an instrument at its limit.
    assert [t["InstrumentID"] for t in trades] == (["rb2405", "ag2406"] if leg == COMB else [leg])
    assert {t["TradeTime"] for t in trades} == {moment.strftime("%H:%M:%S")}
    if leg != COMB:
        assert trades[0]["Price"] == command["LimitPrice"]
    assert mine["LimitPrice"].to_list() == [command["LimitPrice"]]


# Two legs over two trading days whose ticks share their instants, m2405's replayed after
# rb2405's: at each session's first instant m2405's opening tick comes after rb2405's. On the
# second day m2405 is quiet from the open to 09:40, after quoting in its night. A refusal says
# what is true: before a leg's first quote since its trading day's opening call auction, that it
# has not quoted yet, never that it has ended; its night's quote stands into the day.
DAY2 = "20240306"
EVENING2, MORNING2 = dt.datetime(2024, 3, 5), dt.datetime(2024, 3, 6)
# On the first day's clock: two_days moves the second day's ticks a day on.
QUIET_OPEN = (at(MORNING, "08:59:59"), at(MORNING, "09:40:00"))


def two_days(iid, base, quiet=None):
    first = ticks(iid, base, 0, at(EVENING, "22:59:59"))
    second = ticks(iid, base, 0, at(EVENING, "22:59:59"), quiet=quiet)
    moved = second.with_columns(
        pl.lit(DAY2).alias("TradingDay"),
        (pl.col("ActionDay").str.to_date("%Y%m%d") + pl.duration(days=1))
        .dt.strftime("%Y%m%d").alias("ActionDay"))
    return pl.concat([first, moved])


def not_yet(iid, opens, last):
    return (f"回测只成交交易时段内的报单:合约{iid}本交易时段({opens}开盘,{TABLE})尚无行情,"
            f"最后行情时间{last}在开盘之前,无法成交")


# (case, rb2405's tick the strategy acts on, the leg ordered, the refusal's text or None: fills)
FIRST_QUOTES = [
    ("m at the day's shared first instant", at(MORNING, "09:00:00"), "m2405", None),
    ("rb at the day's shared first instant", at(MORNING, "09:00:00"), "rb2405", None),
    ("m at the evening's shared first instant", at(EVENING2, "21:00:00"), "m2405",
     not_yet("m2405", "21:00:00", "2024-03-05 14:59:30")),
    ("m just after its opening tick", at(EVENING2, "21:00:30"), "m2405", None),
    ("m quiet since the day's open", at(MORNING2, "09:20:00"), "m2405", None),
    ("m once it quoted after a quiet open", at(MORNING2, "09:40:30"), "m2405", None),
]


@pytest.fixture(scope="module")
def first_quotes(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("first_quotes")
    bt = BackTest([two_days("rb2405", 3600.0), two_days("m2405", 3050.0, quiet=QUIET_OPEN)],
                  INFOS, balance=1_000_000.0, result_file=tmp / "out")
    plan = {moment: [] for _, moment, _, _ in FIRST_QUOTES}
    for case, moment, leg, _ in FIRST_QUOTES:
        plan[moment].append((case, leg))

    def orders_on(s, q, last):
        if q["InstrumentID"] != "rb2405":
            return []
        return [{"reqfuncname": "insert_order", "InstrumentID": leg, "ExchangeID": INFOS[leg]["ExchangeID"],
                 "LimitPrice": last[leg]["LastPrice"] + 2, "Volume": 1, "Direction": "Buy",
                 "Offset": "Open", "_signal_quote": q, "case": case}
                for case, leg in plan.get(q["ctp_datetime"], [])]

    sent, _ = run_with_orders(tmp, bt, orders_on)
    return {c["case"]: (q, answer) for c, q, answer in sent}


@pytest.mark.parametrize("case,moment,leg,refusal", FIRST_QUOTES, ids=[c[0] for c in FIRST_QUOTES])
def test_a_refusal_before_a_legs_first_quote_of_a_session_says_so(first_quotes, case, moment, leg,
                                                                 refusal):
    quote, answer = first_quotes[case]
    assert quote["ctp_datetime"] == moment
    if refusal is None:
        assert isinstance(answer, dict), answer
    else:
        assert isinstance(answer, str) and refusal in answer and "已结束" not in answer, answer


# A user's own hours, set on the driver before the run: rb2405's night cut to 22:00, m2405's
# lengthened to 01:00. (case, ag2406's tick the strategy acts on, the leg ordered, the refusal's
# text or None: fills)
USER = "用户设定的交易时段"
OWN_HOURS = [
    ("rb inside its own night", at(EVENING, "21:30:10"), "rb2405", None),
    ("rb after its own night's close", at(EVENING, "22:30:10"), "rb2405",
     ended("rb2405", "2024-03-04 22:30:00", "22:00:00", USER)),
    ("m inside its own night, after the quotes' close", at(MORNING, "00:30:10"), "m2405", None),
    ("m after its own night's close", at(MORNING, "01:00:10"), "m2405",
     ended("m2405", "2024-03-04 22:59:35", "01:00:00", USER)),
    ("ag keeps the hours its quotes give", at(MORNING, "02:00:10"), "ag2406", None),
]


@pytest.fixture(scope="module")
def own_hours(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("own_hours")
    bt = BackTest(legs(), INFOS, balance=1_000_000.0, result_file=tmp / "out")
    t = dt.time.fromisoformat
    day = [(t("09:00:00"), t("10:15:00")), (t("10:30:00"), t("11:30:00")), (t("13:30:00"), t("15:00:00"))]
    bt.trading_sessions["rb2405"] = [(t("21:00:00"), t("22:00:00")), *day]
    bt.trading_sessions["m2405"] = [(t("21:00:00"), t("01:00:00")), *day]
    plan = {moment: (case, leg) for case, moment, leg, _ in OWN_HOURS}

    def orders_on(s, q, last):
        if q["InstrumentID"] != "ag2406" or q["ctp_datetime"] not in plan:
            return []
        case, leg = plan[q["ctp_datetime"]]
        return [{"reqfuncname": "insert_order", "InstrumentID": leg, "ExchangeID": INFOS[leg]["ExchangeID"],
                 "LimitPrice": last[leg]["LastPrice"] + 2, "Volume": 1, "Direction": "Buy",
                 "Offset": "Open", "_signal_quote": q, "case": case}]

    sent, _ = run_with_orders(tmp, bt, orders_on)
    return {c["case"]: answer for c, _, answer in sent}


@pytest.mark.parametrize("case,moment,leg,refusal", OWN_HOURS, ids=[c[0] for c in OWN_HOURS])
def test_a_users_own_hours_are_the_ones_obeyed(own_hours, case, moment, leg, refusal):
    answer = own_hours[case]
    if refusal is None:
        assert isinstance(answer, dict), answer
        (order,) = answer.values()
        assert [t["InstrumentID"] for t in order["trades_list"]] == [leg]
    else:
        assert isinstance(answer, str) and refusal in answer, answer
