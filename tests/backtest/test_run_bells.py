"""Orders against the exchanges' bells over four trading days. qr2405's night runs to 01:00 on the
first two days and to 23:00 on the next two, with a stray print at 23:06:00 on the third; its nights
open with a call auction tick at 20:59:00, as IF2405's day does at 09:29:00 before its 09:30 open;
sn2405 trades nine times a day, the last at 14:47; T2409 trades every half hour and its book moves
every 3 minutes to 15:12; qa2405 has no night on the second and third days; cu2405 is one day
whose last trade is at 23:03 and whose book moves to 23:20. ag2406 (night to 02:30) gives the
moments. An order in a call auction is refused as not opened yet, from the open on it fills against
the auction tick; a night is judged by its own day's hours; a thin product's pause is closed and
its session runs to the bell; a day without a night is closed at night. Far months rb2410 and
IF2412 quote a few times a day: their last quote stands through the pause, the lunch break and
from the night into the day, until the next opening call auction. Thin TS2409's first trade of the
day at 09:27:06, within its 09:30 open's auction, is its quote from the open. An exchange code outside CTP's
six is refused at load. qr2405 and qa2405 are made-up products (their hours are no real product's),
read by the fit from their ticks; the others take their published hours."""
import datetime as dt

import polars as pl
import pytest

from tarvesk.backtest import BackTest, BackTestInputError

from backtest_kit import run_with_orders

RATES = {"VolumeMultiple": 10, "PriceTick": 1.0, "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 2.0}
INFOS = {iid: {"ExchangeID": exchange, **RATES} for iid, exchange in
         [("qr2405", "SHFE"), ("ag2406", "SHFE"), ("sn2405", "SHFE"), ("IF2405", "CFFEX"), ("T2409", "CFFEX"),
          ("qa2405", "SHFE"), ("cu2405", "SHFE"), ("rb2410", "SHFE"), ("IF2412", "CFFEX"), ("TS2409", "CFFEX")]}
DAYS = [dt.date(2024, 3, d) for d in (5, 6, 7, 8)]
EVENINGS = dict(zip(DAYS, [dt.date(2024, 3, 4)] + DAYS[:-1]))
T = dt.time.fromisoformat
COMMODITY_DAY = [("09:00:00", "10:14:30"), ("10:30:00", "11:29:30"), ("13:30:00", "14:59:30")]


def at(day, clock):
    t = T(clock)
    if t.hour >= 18:
        return dt.datetime.combine(EVENINGS[day], t)
    if t.hour < 6:
        return dt.datetime.combine(EVENINGS[day] + dt.timedelta(days=1), t)
    return dt.datetime.combine(day, t)


def rows(iid, base, spans, offset=0, auction=None, step=30, trades=None, days=DAYS):
    """Ticks of `iid` every `step` s, `offset` seconds past, over `spans(day)` of each of `days`,
    with new volume each; `auction`: the clock of a call auction tick, at base + 50. With `trades`:
    new volume only on the ticks it keeps, the bid stepping up and down on every tick."""
    out = []
    for day in days:
        volume = 0
        if auction is not None:
            volume += 1
            out.append((at(day, auction), day, base + 50, volume))
        for first, last in spans(day):
            t = at(day, first) + dt.timedelta(seconds=offset)
            while t <= at(day, last):
                volume += 1 if trades is None or trades(t) else 0
                out.append((t, day, base + volume % 5, volume))
                t += dt.timedelta(seconds=step)
    return pl.DataFrame([
        {"InstrumentID": iid, "TradingDay": day.strftime("%Y%m%d"), "ActionDay": t.strftime("%Y%m%d"),
         "UpdateTime": t.strftime("%H:%M:%S"), "UpdateMillisec": 0, "LastPrice": price, "Volume": volume,
         "Turnover": price * 10.0 * volume, "UpperLimitPrice": base * 1.1, "LowerLimitPrice": base * 0.9,
         "PreSettlementPrice": base, "BidPrice1": price - 1 - (n % 2 if trades else 0), "BidVolume1": 3,
         "AskPrice1": price + 1, "AskVolume1": 4} for n, (t, day, price, volume) in enumerate(out)])


def sources():
    return [
        rows("qr2405", 3600.0, lambda d: [("21:00:00", "00:59:30" if d in DAYS[:2] else "22:59:30"),
                                          *([("23:05:50", "23:06:00")] if d == DAYS[2] else []),
                                          *COMMODITY_DAY], offset=10, auction="20:59:00"),
        rows("ag2406", 7800.0, lambda d: [("20:59:00", "02:29:30"), ("09:00:00", "10:14:30"),
                                          ("10:15:00", "11:29:30"), ("13:30:00", "14:59:30")]),
        rows("sn2405", 250000.0, lambda d: [(c, c) for c in ("09:05:00", "09:45:00", "10:14:50", "10:40:00",
                                                              "11:20:00", "13:40:00", "14:00:00", "14:44:30",
                                                              "14:47:00")]),
        rows("IF2405", 3500.0, lambda d: [("09:30:00", "11:29:30"), ("13:00:00", "14:59:30")], offset=10,
             auction="09:29:00"),
        # Quiet far months: rb2410 quotes in the night of the second trading day only.
        rows("rb2410", 3650.0,
             lambda d: [(c, c) for c in ("22:00:00",) * (d == DAYS[1]) + ("09:05:00", "11:25:00")]),
        rows("IF2412", 3550.0, lambda d: [(c, c) for c in ("09:45:00", "11:20:00")]),
        # A thin treasury whose day's first trade comes at 09:27:06, in the 09:30 open's auction.
        rows("TS2409", 102.0, lambda d: [(c, c) for c in ("09:27:06", "10:30:00", "13:30:00")]),
        rows("T2409", 105.0, lambda d: [("09:30:00", "11:27:00"), ("13:00:00", "15:12:00")], step=180,
             trades=lambda t: t.minute % 30 == 0 and t.hour < 15),
        rows("qa2405", 19000.0, lambda d: [*([("21:00:00", "00:59:30")] if d in (DAYS[0], DAYS[3]) else []),
                                           *COMMODITY_DAY]),
        rows("cu2405", 70000.0, lambda d: [("21:00:00", "23:20:00"), *COMMODITY_DAY], days=DAYS[3:],
             trades=lambda t: not T("23:03:00") < t.time() < T("23:59:00")),
    ]


# Where the load's bells came from: the exchanges' published hours for real products, the quotes
# for the made-up ones (qr, qa), which no table holds.
TABLE = "交易所公布的交易时段"
TICKS = "由该品种行情推断的交易时段"


def source(iid):
    return TICKS if iid.startswith("q") else TABLE


def not_opened(iid, opens):
    return f"回测只成交交易时段内的报单:合约{iid}的市场尚未开盘({opens}开盘,{source(iid)})"


def ended(iid, close):
    return f"回测只成交交易时段内的报单:合约{iid}的交易时段已于{close}收盘({source(iid)})"


def not_quoted(iid, opens, last):
    return (f"回测只成交交易时段内的报单:合约{iid}本交易时段({opens}开盘,{source(iid)})尚无行情,"
            f"最后行情时间{last}在开盘之前")


# (case, the leg ordered, the trading day, the clock of the tick it is ordered on, the refusal's
# text or None: fills[, the instrument whose tick that is, ag2406 unless named])
CASES = [
    ("qr in its night's call auction", "qr2405", DAYS[0], "20:59:00", not_opened("qr2405", "21:00:00")),
    ("qr at the night's open, on its auction tick", "qr2405", DAYS[0], "21:00:00", None),
    ("qr at 00:30 on a night to 01:00", "qr2405", DAYS[1], "00:30:00", None),
    ("qr at 23:30 on a night to 23:00", "qr2405", DAYS[2], "23:30:00", ended("qr2405", "23:00:00")),
    ("qr at 00:30 on a night to 23:00", "qr2405", DAYS[3], "00:30:00", ended("qr2405", "23:00:00")),
    ("IF in its call auction", "IF2405", DAYS[1], "09:29:30", not_opened("IF2405", "09:30:00")),
    ("IF at its open, on its auction tick", "IF2405", DAYS[1], "09:30:00", None),
    ("a thin product in the pause", "sn2405", DAYS[2], "10:20:00", ended("sn2405", "10:15:00")),
    ("a thin product after its last trade at 14:47", "sn2405", DAYS[2], "14:50:00", None),
    ("a quiet month after the pause", "rb2410", DAYS[0], "10:40:00", None),
    ("a quiet month after lunch", "rb2410", DAYS[0], "13:30:00", None),
    ("a quiet month at 09:00 after quoting in its night", "rb2410", DAYS[1], "09:00:00", None),
    ("a quiet month at 09:00 before its first quote since the night's auction", "rb2410", DAYS[2],
     "09:00:00", not_quoted("rb2410", "21:00:00", "2024-03-06 11:25:00")),
    ("a quiet CFFEX month after lunch", "IF2412", DAYS[1], "13:30:00", None),
    ("a quiet CFFEX month before its first quote since the morning's auction", "IF2412", DAYS[2],
     "09:40:00", not_quoted("IF2412", "09:30:00", "2024-03-06 11:20:00")),
    ("a thin treasury after its trade at 09:27:06, given to the open's auction", "TS2409", DAYS[1], "09:40:00", None),
    ("a thin treasury at 15:12, its book moving to 15:12", "T2409", DAYS[1], "15:12:00", None, "T2409"),
    ("qr 14 minutes after a stray print at 23:06", "qr2405", DAYS[2], "23:20:00", ended("qr2405", "23:00:00")),
    ("qa on an evening without a night", "qa2405", DAYS[1], "21:30:00", ended("qa2405", "15:00:00")),
    ("qa the morning after", "qa2405", DAYS[1], "09:30:00", None),
    ("cu at 23:10 on its one day, its book moving to 23:20", "cu2405", DAYS[3], "23:10:00", None),
    ("cu at 00:30 on its one day", "cu2405", DAYS[3], "00:30:00", None),
]


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("bells")
    bt = BackTest(sources(), INFOS, balance=10_000_000.0, result_file=tmp / "out")
    plan = {}
    for case in CASES:
        plan.setdefault((case[5] if len(case) > 5 else "ag2406", at(case[2], case[3])), []).append(case)

    def orders_on(s, q, last):
        return [{"reqfuncname": "insert_order", "InstrumentID": case[1], "ExchangeID": INFOS[case[1]]["ExchangeID"],
                 "LimitPrice": last[case[1]]["LastPrice"] + 2, "Volume": 1, "Direction": "Buy",
                 "Offset": "Open", "_signal_quote": q, "case": case[0]}
                for case in plan.get((q["InstrumentID"], q["ctp_datetime"]), [])]

    sent, _ = run_with_orders(tmp, bt, orders_on)
    # By the case's name: a refusal shows the order, which must not carry the text looked for.
    return {c["case"]: (c, answer) for c, _, answer in sent}


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_orders_meet_the_exchanges_bells(run, case):
    command, answer = run[case[0]]
    refusal = case[4]
    if refusal is not None:
        # The text before the order it echoes, which carries the case and so its expected text.
        assert isinstance(answer, str) and refusal in answer.split("报单参数:")[0], answer
        return
    assert isinstance(answer, dict), answer
    (order,) = answer.values()
    assert [t["InstrumentID"] for t in order["trades_list"]] == [case[1]]


def test_an_auction_tick_is_the_quote_from_the_open(run):
    """At the open the leg's latest quote is its call auction tick: the order is priced by it."""
    for name in ("qr at the night's open, on its auction tick", "IF at its open, on its auction tick"):
        case = next(c for c in CASES if c[0] == name)
        command, _ = run[name]
        assert command["_signal_quote"]["ctp_datetime"].time() == T(case[3])
        base = {"qr2405": 3600.0, "IF2405": 3500.0}[case[1]]
        assert command["LimitPrice"] == base + 50 + 2


@pytest.mark.parametrize("code", ["ZCE", "SHF"])
def test_an_exchange_code_outside_ctps_is_refused_at_load(tmp_path, code):
    infos = {"SR501": {**RATES, "ExchangeID": code}}
    frame = rows("sn2405", 6000.0, lambda d: [("21:00:00", "21:10:00")]) \
        .with_columns(pl.lit("SR501").alias("InstrumentID"))
    with pytest.raises(BackTestInputError) as e:
        BackTest([frame], infos, result_file=tmp_path / "out")
    text = str(e.value)
    assert "SR501" in text and repr(code) in text, text
    assert all(x in text for x in ("SHFE", "INE", "DCE", "CZCE", "CFFEX", "GFEX")), text
