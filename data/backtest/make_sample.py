"""Writes the sample recorded quotes of the back-test demo and tests, from a fixed seed.

Two futures on two exchanges, rebar rb2405 (SHFE, as CSV) and soybean meal m2405 (DCE, as
Parquet), over three trading days, each with its night session of the evening before
(21:00-23:00) and its day session (09:00-10:15, 10:30-11:30, 13:30-15:00). Ticks come every few
seconds at random; prices walk on the tick grid inside the day's limits; volume and turnover add up
within the trading day. Run it again to get the same files: python data/backtest/make_sample.py
"""
from __future__ import annotations

import datetime as dt
import random
from pathlib import Path

import polars as pl

HERE = Path(__file__).resolve().parent
SEED = 20240305
# Trading days and the calendar evening of their night session.
DAYS = [("20240305", "20240304"), ("20240306", "20240305"), ("20240307", "20240306")]
SESSIONS = [((21, 0), (23, 0), "night"), ((9, 0), (10, 15), "day"), ((10, 30), (11, 30), "day"),
            ((13, 30), (15, 0), "day")]
INSTRUMENTS = {
    "rb2405": dict(ExchangeID="SHFE", ProductID="rb", VolumeMultiple=10, PriceTick=1.0,
                   settle=3720.0, limit=0.07, step=2.0, oi=1_850_000, file="rb2405.csv"),
    "m2405": dict(ExchangeID="DCE", ProductID="m", VolumeMultiple=10, PriceTick=1.0,
                  settle=3150.0, limit=0.06, step=1.5, oi=1_320_000, file="m2405.parquet"),
}
MEAN_GAP_S = 20.0


def limits(settle: float, ratio: float, tick: float) -> tuple[float, float]:
    up = round(settle * (1 + ratio) / tick) * tick
    down = round(settle * (1 - ratio) / tick) * tick
    return up, down


def ticks_of(iid: str, spec: dict, rng: random.Random) -> list[dict]:
    tick = spec["PriceTick"]
    settle = spec["settle"]
    oi = spec["oi"]
    rows = []
    last_stamp = None
    for trading_day, evening in DAYS:
        up, down = limits(settle, spec["limit"], tick)
        price = settle
        volume, turnover = 0, 0.0
        open_price, high, low = None, -1e18, 1e18
        for (h0, m0), (h1, m1), kind in SESSIONS:
            day = evening if kind == "night" else trading_day
            t = dt.datetime.strptime(day, "%Y%m%d").replace(hour=h0, minute=m0)
            stop = t.replace(hour=h1, minute=m1)
            while True:
                t += dt.timedelta(seconds=rng.expovariate(1 / MEAN_GAP_S))
                t = t.replace(microsecond=(t.microsecond // 500_000) * 500_000)
                # Stamps are half-seconds: a gap shorter than that still moves on by one, so no
                # two ticks of an instrument share a time.
                if rows and t <= last_stamp:
                    t = last_stamp + dt.timedelta(milliseconds=500)
                if t >= stop:
                    break
                last_stamp = t
                price = min(up, max(down, price + round(rng.gauss(0, spec["step"])) * tick))
                dv = rng.randint(1, 60)
                volume += dv
                turnover += dv * price * spec["VolumeMultiple"]
                oi = max(0, oi + rng.randint(-dv, dv))
                open_price = price if open_price is None else open_price
                high, low = max(high, price), min(low, price)
                row = {"TradingDay": trading_day, "InstrumentID": iid,
                       "ExchangeID": spec["ExchangeID"], "ExchangeInstID": iid,
                       "LastPrice": price, "PreSettlementPrice": settle, "PreClosePrice": settle,
                       "PreOpenInterest": float(spec["oi"]), "OpenPrice": open_price,
                       "HighestPrice": high, "LowestPrice": low, "Volume": volume,
                       "Turnover": round(turnover, 2), "OpenInterest": float(oi),
                       "UpperLimitPrice": up, "LowerLimitPrice": down,
                       "UpdateTime": t.strftime("%H:%M:%S"), "UpdateMillisec": t.microsecond // 1000,
                       "ActionDay": t.strftime("%Y%m%d")}
                for lvl in range(1, 6):
                    row[f"BidPrice{lvl}"] = max(down, price - lvl * tick)
                    row[f"AskPrice{lvl}"] = min(up, price + (lvl - 1) * tick + tick)
                    row[f"BidVolume{lvl}"] = rng.randint(1, 400)
                    row[f"AskVolume{lvl}"] = rng.randint(1, 400)
                rows.append(row)
        settle = round((sum(r["LastPrice"] for r in rows[-200:]) / min(200, len(rows))) / tick) * tick
    return rows


def instrument_table() -> pl.DataFrame:
    # The back-test reads a future's margin ratio by money from OpenRatioByMoney and its fee per
    # contract (open, close and close today alike) from OpenRatioByVolume; the other rate columns
    # say the same for readers of the file.
    common = dict(ProductClass="1", OptionsType="", StrikePrice=0.0, UnderlyingInstrID="",
                  ExpireDate="20240515")
    rates = {"rb2405": dict(margin=0.13, fee=3.7), "m2405": dict(margin=0.08, fee=1.5)}
    rows = []
    for iid, spec in INSTRUMENTS.items():
        margin, fee = rates[iid]["margin"], rates[iid]["fee"]
        rows.append({"InstrumentID": iid, "ExchangeID": spec["ExchangeID"],
                     "ProductID": spec["ProductID"], "VolumeMultiple": spec["VolumeMultiple"],
                     "PriceTick": spec["PriceTick"], **common,
                     "LongMarginRatioByMoney": margin, "ShortMarginRatioByMoney": margin,
                     "LongMarginRatioByVolume": 0.0, "ShortMarginRatioByVolume": 0.0,
                     "OpenRatioByMoney": margin, "OpenRatioByVolume": fee,
                     "CloseRatioByMoney": 0.0, "CloseRatioByVolume": fee,
                     "CloseTodayRatioByMoney": 0.0, "CloseTodayRatioByVolume": fee})
    return pl.DataFrame(rows)


def main() -> None:
    rng = random.Random(SEED)
    for iid, spec in INSTRUMENTS.items():
        df = pl.DataFrame(ticks_of(iid, spec, rng))
        path = HERE / spec["file"]
        if path.suffix == ".csv":
            df.write_csv(path)
        else:
            df.write_parquet(path)
        print(f"{path.name}: {df.height} ticks")
    instrument_table().write_csv(HERE / "instruments.csv")


if __name__ == "__main__":
    main()
