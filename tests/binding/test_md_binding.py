"""The market-data binding against the simulated market-data front."""
import math
import random
import struct
import sys
import time

import pytest

import tarvesk.libs.thostmduserapi as mdapi
from ctp_helpers import MdClient, md, md_in  # noqa: F401  (fixtures)


def test_subscribe_gets_answer_snapshot_and_pushed_ticks(sim, md_in):
    md_in.subscribe("rb2505")
    (sub,) = md_in.rec.wait("OnRspSubMarketData")
    assert sub[0].InstrumentID == "rb2505" and sub[1].ErrorID == 0 and sub[3] is True
    (snap,) = md_in.rec.wait("OnRtnDepthMarketData")
    tick = snap[0]
    assert tick.InstrumentID == "rb2505" and tick.PreSettlementPrice == 3300.0 and tick.Volume == 0
    assert tick.AskPrice1 == sys.float_info.max  # an empty level, marked as CTP marks it
    sim.push_tick({"InstrumentID": "rb2505", "LastPrice": 3310.0, "Volume": 12, "BidPrice1": 3309.0,
                   "BidVolume1": 4, "AskPrice1": 3311.0, "AskVolume1": 6, "UpdateTime": "09:00:01"})
    ticks = md_in.rec.wait("OnRtnDepthMarketData", count=2)
    d = ticks[1][0]._asdict()
    assert (d["LastPrice"], d["Volume"], d["BidVolume1"], d["UpdateTime"]) == (3310.0, 12, 4, "09:00:01")
    assert d["ExchangeID"] == "SHFE" and d["TradingDay"] == "20250107" and d["PreSettlementPrice"] == 3300.0
    assert isinstance(d["Volume"], int) and isinstance(d["Turnover"], float)
    assert list(d) == sorted(d) and len(d) == len(mdapi.CThostFtdcDepthMarketDataField._fields)
    # the first record is still intact after later callbacks
    assert tick.Volume == 0 and tick.InstrumentID == "rb2505"


def test_one_answer_per_instrument_and_unknown_ids(sim, md_in):
    assert md_in.api.SubscribeMarketData([b"m2505", b"XX999", "IF2503"], 3) == 0
    subs = md_in.rec.wait("OnRspSubMarketData", count=3)
    assert [(s[0].InstrumentID, s[1].ErrorID != 0, s[3]) for s in subs] == [
        ("m2505", False, False), ("XX999", True, False), ("IF2503", False, True)]
    assert sim.subscribers("m2505") == 1 and sim.subscribers("XX999") == 0
    # nCount limits how many ids are taken
    assert md_in.api.SubscribeMarketData([b"cu2503", b"sc2503"], 1) == 0
    md_in.rec.wait("OnRspSubMarketData", count=4)
    time.sleep(0.1)
    assert [s[0].InstrumentID for s in md_in.rec.of("OnRspSubMarketData")][3:] == ["cu2503"]


def test_ticks_only_for_subscribed_instruments(sim, md_in):
    md_in.subscribe("m2505")
    md_in.rec.wait("OnRtnDepthMarketData")
    sim.push_tick(InstrumentID="m2509", LastPrice=2990.0, Volume=1)
    sim.push_tick(InstrumentID="m2505", LastPrice=2951.0, Volume=1)
    got = md_in.rec.wait("OnRtnDepthMarketData", count=2)
    assert [g[0].InstrumentID for g in got] == ["m2505", "m2505"]
    assert md_in.api.UnSubscribeMarketData([b"m2505"], 1) == 0
    (unsub,) = md_in.rec.wait("OnRspUnSubMarketData")
    assert unsub[0].InstrumentID == "m2505" and unsub[1].ErrorID == 0
    sim.push_tick(InstrumentID="m2505", LastPrice=2952.0, Volume=2)
    time.sleep(0.2)
    assert len(md_in.rec.of("OnRtnDepthMarketData")) == 2


@pytest.mark.parametrize("user, password, ok", [
    (None, "bad-password", False),
    ("someone", None, False),
    ("", "", True),  # anonymous market data, as market-data fronts allow
])
def test_md_login_credentials(sim, md, user, password, ok):
    rsp, info, _, _ = md.login(sim, user=user, password=password)
    assert (info.ErrorID == 0) is ok
    assert (rsp is not None) is ok


def test_subscribe_before_login_and_while_disconnected(sim, md, tmp_path):
    md.subscribe("rb2505")
    (sub,) = md.rec.wait("OnRspSubMarketData")
    assert sub[1].ErrorID != 0
    with MdClient(sim.md_front, tmp_path, connect=False) as idle:
        assert idle.api.SubscribeMarketData([b"rb2505"], 1) == -1
        f = mdapi.CThostFtdcReqUserLoginField()
        assert idle.api.ReqUserLogin(f, 1) == -1


def test_md_reconnects_after_drop(sim, md_in):
    sim.drop_connections(0x2001, td=False)
    assert md_in.rec.wait("OnFrontDisconnected")[0] == (0x2001,)
    md_in.rec.wait("OnFrontConnected", count=2, timeout=5)
    assert md_in.login(sim)[1].ErrorID == 0


def test_replay_delivers_recorded_ticks_in_order(sim, md_in):
    md_in.subscribe("rb2505", "IF2503")
    md_in.rec.wait("OnRtnDepthMarketData", count=2)
    n = sim.replay(speed=0)
    assert n == 120
    assert sim.wait_feed(10)
    got = md_in.rec.wait("OnRtnDepthMarketData", count=2 + 80)
    rb = [g[0] for g in got[2:] if g[0].InstrumentID == "rb2505"]
    assert len(rb) == 40 and rb[0].UpdateTime == "09:00:00" and rb[-1].UpdateTime == "09:00:19"
    assert [t.Volume for t in rb] == sorted(t.Volume for t in rb)
    assert rb[0].PreSettlementPrice == 3300.0  # columns a row lacks keep the market's values
    # the trading front sees the same market
    last = {q["InstrumentID"]: q for q in sim.book("market")}["rb2505"]
    assert last["Volume"] == rb[-1].Volume


def test_replay_follows_recorded_time(sim, md_in):
    md_in.subscribe("m2505")
    md_in.rec.wait("OnRtnDepthMarketData")
    t0 = time.monotonic()
    sim.replay(speed=20)
    assert sim.wait_feed(10)
    # 19.5 s of recorded time at 20x
    assert time.monotonic() - t0 >= 0.9


def test_random_walk_is_seeded_and_on_the_tick(sim, md_in):
    md_in.subscribe("IF2503")
    md_in.rec.wait("OnRtnDepthMarketData")

    def run(seed):
        before = len(md_in.rec.of("OnRtnDepthMarketData"))
        sim.push_tick(InstrumentID="IF2503", LastPrice=3800.0, Volume=0)
        sim.random_walk(["IF2503"], count=50, interval=0, seed=seed)
        assert sim.wait_feed(10)
        got = md_in.rec.wait("OnRtnDepthMarketData", count=before + 51)
        return [g[0] for g in got[before + 1:before + 51]]

    a, b = run(5), run(5)
    assert [t.LastPrice for t in a] == [t.LastPrice for t in b]
    for t in a:
        assert math.isclose(t.LastPrice / 0.2, round(t.LastPrice / 0.2), abs_tol=1e-6)
        assert 3420.0 <= t.LastPrice <= 4180.0 and t.BidPrice1 < t.LastPrice < t.AskPrice1
    assert [t.Volume for t in a] == sorted(t.Volume for t in a)


def test_drop_while_a_feed_runs(sim, md_in):
    md_in.subscribe("rb2505")
    md_in.rec.wait("OnRtnDepthMarketData")
    sim.random_walk(["rb2505"], count=-1, interval=0.001, seed=3)
    md_in.rec.wait("OnRtnDepthMarketData", count=20)
    sim.drop_connections(0x1001, td=False)
    assert md_in.rec.wait("OnFrontDisconnected")[0] == (0x1001,)
    md_in.rec.wait("OnFrontConnected", count=2, timeout=5)
    md_in.login(sim)
    md_in.subscribe("rb2505")
    n = len(md_in.rec.of("OnRtnDepthMarketData"))
    md_in.rec.wait("OnRtnDepthMarketData", count=n + 10)  # the feed reaches the new session
    sim.stop_feed()


def _same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return struct.pack("<d", a) == struct.pack("<d", b)  # NaN and -0.0 as they are
    return type(a) is type(b) and a == b


def test_asdict_shows_each_record_while_values_are_reused():
    """Copies reuse the value objects of earlier records where equal; over enough records to renew
    the copies' starting values more than once, every dict still holds exactly its own record."""
    rng = random.Random(7)
    floats = [0.0, -0.0, math.nan, math.inf, 1.5, 3300.0, 1e300]
    texts = ["rb2505", "rb2509", "", "中文", "ag2506", "rb250"]
    fields = mdapi.CThostFtdcDepthMarketDataField._fields
    for n in range(2500):
        r = mdapi.CThostFtdcDepthMarketDataField()
        r.InstrumentID = rng.choice(texts)
        r.TradingDay = "20250107" if n % 700 else "20250108"
        r.LastPrice, r.BidPrice1, r.PreDelta = (rng.choice(floats) for _ in range(3))
        r.Volume, r.AskVolume1 = rng.choice([0, 1, 10**6, -3]), rng.choice([0, 7])
        d = r._asdict()
        assert list(d) == list(fields)
        bad = [k for k in fields if not _same(d[k], getattr(r, k))]
        assert not bad, (n, bad)


def test_asdict_of_a_record_never_initialised_is_an_error():
    cls = mdapi.CThostFtdcDepthMarketDataField
    with pytest.raises(TypeError):
        cls.__new__(cls)._asdict()
