"""The simulated fronts' scenario loading, control object and program."""
import json
import math
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time
import types

import pytest

from ctp_helpers import MdClient, TraderClient
from tarvesk.simfront import SimFront, load_scenario

REPO = pathlib.Path(__file__).resolve().parents[2]
DEMO_SCENARIO = REPO / "data" / "sim" / "demo.json"


@pytest.fixture(scope="module")
def demo():
    return load_scenario(DEMO_SCENARIO)


def test_demo_scenario_covers_the_markets(demo):
    exchanges = {i["ExchangeID"] for i in demo["instruments"]}
    assert exchanges == {"SHFE", "INE", "DCE", "CZCE", "CFFEX", "GFEX"}
    options = [i for i in demo["instruments"] if i["ProductClass"] == "2"]
    assert {(o["OptionsType"], o["StrikePrice"]) for o in options} == {("1", 3000.0), ("2", 3000.0),
                                                                         ("1", 3100.0), ("2", 3100.0)}
    assert all(o["UnderlyingInstrID"] == "m2505" for o in options)
    assert [c["LegInstrumentID"] for c in demo["comb_legs"]] == ["m2505", "m2509"]
    inv = demo["investors"][0]
    assert (demo["broker_id"], inv["user_id"], inv["app_id"]) == ("9999", "sim001", "tarvesk_sim_1.0")
    assert os.path.exists(demo["ticks"])


def test_derived_margins_positions_and_account(demo):
    rb = next(d for d in demo["position_details"] if d["InstrumentID"] == "rb2505")
    assert rb["Margin"] == pytest.approx(3300 * 10 * 3 * 0.07) and rb["MarginRateByMoney"] == 0.07
    assert rb["PositionProfitByTrade"] == pytest.approx((3300 - 3290) * 10 * 3)
    m09 = next(d for d in demo["position_details"] if d["InstrumentID"] == "m2509")
    assert m09["MarginRateByMoney"] == 0.08  # the instrument's own rate wins over the product's
    option = next(d for d in demo["position_details"] if d["InstrumentID"] == "m2505-C-3000")
    assert option["Margin"] == 0.0  # a bought option holds no margin
    pos = {(p["InstrumentID"], p["PosiDirection"]): p for p in demo["positions"]}
    assert pos[("rb2505", "2")]["PositionDate"] == "2" and pos[("rb2505", "2")]["YdPosition"] == 3
    assert pos[("cu2503", "3")]["UseMargin"] == pytest.approx(74000 * 5 * 0.08)
    assert pos[("SR505", "2")]["PositionDate"] == "1"  # outside SHFE/INE one record holds all days
    bound = {d["InstrumentID"]: d for d in demo["position_details"] if d["TradeType"] == "4"}
    assert set(bound) == {"m2505", "m2509"} and all(d["Margin"] == 0 for d in bound.values())
    legs = {c["LegID"]: c["Margin"] for c in demo["combine_details"]}
    assert legs == {0: 0.0, 1: pytest.approx(2985 * 10 * 0.08)}  # the dearer leg carries the spread's margin
    acct = demo["investors"][0]["account"]
    margin = sum(d["Margin"] for d in demo["position_details"]) + sum(legs.values())
    assert acct["CurrMargin"] == pytest.approx(margin)
    assert acct["Available"] == pytest.approx(acct["Balance"] - margin) and acct["Balance"] == 1000000.0
    depth = {q["InstrumentID"]: q for q in demo["depth"]}
    assert depth["rb2505"]["BidPrice1"] == sys.float_info.max and depth["rb2505"]["BidVolume1"] == 0


@pytest.mark.parametrize("change, error", [
    (lambda sc: sc.pop("trading_day"), ValueError),
    (lambda sc: sc.__setitem__("investors", []), ValueError),
    (lambda sc: sc["instruments"][0].__setitem__("NoSuchMember", 1), ValueError),
    (lambda sc: sc["instruments"][0].__setitem__("VolumeMultiple", "10"), TypeError),
    (lambda sc: sc["instruments"][0].__setitem__("ProductClass", "12"), ValueError),
    (lambda sc: sc["depth"].append({"InstrumentID": "zz999"}), ValueError),
])
def test_bad_scenarios_are_refused(change, error):
    sc = json.loads(DEMO_SCENARIO.read_text(encoding="utf-8"))
    change(sc)
    with pytest.raises(error):
        SimFront(sc).start().stop()


def test_only_loopback_and_clean_start_stop():
    with pytest.raises(ValueError):
        SimFront(DEMO_SCENARIO, host="0.0.0.0")
    sim = SimFront(DEMO_SCENARIO)
    with pytest.raises(RuntimeError):
        sim.push_tick(InstrumentID="rb2505")
    with sim:
        assert sim.td_front.startswith("tcp://127.0.0.1:") and sim.td_port != sim.md_port
        assert sim.password not in repr(sim)
        with socket.create_connection(("127.0.0.1", sim.td_port), timeout=2):
            pass
    assert not sim.running
    sim.stop()  # twice is harmless


def test_push_tick_checks_its_input(sim):
    with pytest.raises(ValueError):
        sim.push_tick(InstrumentID="zz999", LastPrice=1.0)
    with pytest.raises(ValueError):
        sim.push_tick(InstrumentID="rb2505", NoSuchMember=1.0)
    with pytest.raises(ValueError):
        sim.push_tick(LastPrice=1.0)
    with pytest.raises(ValueError):
        sim.book("nothing")
    sim.push_tick(InstrumentID="rb2505", LastPrice=3305.0, Volume=3)
    q = {q["InstrumentID"]: q for q in sim.book("market")}["rb2505"]
    assert (q["LastPrice"], q["Volume"], q["PreSettlementPrice"]) == (3305.0, 3, 3300.0)


def test_requests_read_back(sim, tmp_path):
    with TraderClient(sim.td_front, tmp_path) as c:
        c.login(sim)
        c.ask("ReqQryInvestorPosition", "OnRspQryInvestorPosition", InstrumentID="rb2505")
    names = [r["name"] for r in sim.requests(front="td")]
    assert names == ["ReqAuthenticate", "ReqUserLogin", "ReqSettlementInfoConfirm", "ReqQryInvestorPosition"]
    (q,) = sim.requests("ReqQryInvestorPosition")
    assert q["record"]["InstrumentID"] == "rb2505" and q["nRequestID"] == 4 and q["SessionID"] > 0
    sim.clear_requests()
    assert sim.requests() == []


def test_delayed_connections(sim, tmp_path):
    sim.delay_connections(0.5)
    t0 = time.monotonic()
    with MdClient(sim.md_front, tmp_path):
        assert time.monotonic() - t0 >= 0.45
        assert sim.connections("md") == 1 and sim.connections("td") == 0


def test_program_prints_what_a_client_needs_from_any_folder(tmp_path, demo):
    """Started outside the source tree with no scenario named, it serves the bundled demo and prints the
    fronts and the simulated account's settings, enough to log in with them."""
    proc = subprocess.Popen([sys.executable, "-m", "tarvesk.simfront"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=tmp_path)
    try:
        first = proc.stdout.readline()
        assert "Ctrl-C" in first and "--random-walk" in first and "--still" in first, first
        line = proc.stdout.readline()
        assert line.startswith("trading front: tcp://127.0.0.1:")
        md_line = proc.stdout.readline()
        assert md_line.startswith("market-data front: tcp://127.0.0.1:")
        account = proc.stdout.readline()
        inv = demo["investors"][0]
        for value in (demo["broker_id"], inv["user_id"], inv["password"], inv["app_id"], inv["auth_code"]):
            assert f" {value} " in account
        c = TraderClient(line.split(": ", 1)[1].strip(), tmp_path)
        c.close()
    finally:
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    assert proc.returncode == 0, err


@pytest.mark.parametrize("flags, moves", [([], True), (["--replay"], True), (["--still"], False)])
def test_program_serves_a_moving_market_by_default(tmp_path, flags, moves):
    """The plain command feeds finite prices that move, so an order at the ask can trade; --still
    serves the scenario's quotes as they are and feeds nothing."""
    proc = subprocess.Popen([sys.executable, "-m", "tarvesk.simfront", *flags], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=tmp_path)
    try:
        lines = [proc.stdout.readline() for _ in range(4)]
        assert ("random walk" in lines[0]) == (flags == []), lines[0]
        if not moves:
            assert "still" in lines[0]
            return
        md_front = lines[2].split(": ", 1)[1].strip()
        iid = "rb2505"
        with MdClient(md_front, tmp_path) as c:
            c.rec.wait("OnFrontConnected")
            words = lines[3].split()  # "broker B user U password P ..."
            account = types.SimpleNamespace(broker_id=words[1], user_id=words[3], password=words[5])
            assert c.login(account)[1].ErrorID == 0
            c.subscribe(iid)
            assert c.rec.wait("OnRspSubMarketData")[-1][1].ErrorID == 0
            if moves:
                prices = [t[0].LastPrice for t in c.rec.wait("OnRtnDepthMarketData", 6, timeout=30)]
                assert all(math.isfinite(p) and p > 0 for p in prices), prices
                assert len(set(prices)) > 1, prices
    finally:
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    assert proc.returncode == 0, err


# Every lock the program's main thread takes is held for a long while here: a Ctrl-C that lands
# while one is held runs its handler there, and a handler that took that lock again hung the program.
_SLOW_LOCKS = """
import runpy, sys, threading, time
exit_ = threading.Condition.__exit__
def held_long(self, *exc):
    time.sleep(2)
    return exit_(self, *exc)
threading.Condition.__exit__ = held_long
sys.argv = ["simfront", "--still"]
runpy.run_module("tarvesk.simfront", run_name="__main__")
"""


def test_program_ends_on_ctrl_c_whatever_its_main_thread_holds(tmp_path):
    proc = subprocess.Popen([sys.executable, "-c", _SLOW_LOCKS], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, cwd=tmp_path)
    try:
        lines = [proc.stdout.readline() for _ in range(4)]
        assert "still" in lines[0], lines
        time.sleep(1)  # into its wait for a signal (the program must end however the signal lands)
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            out, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise
    assert proc.returncode == 0, err


def test_program_reports_a_bad_scenario(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "tarvesk.simfront", "--scenario", str(tmp_path / "none.json")],
                          capture_output=True, text=True, timeout=30)
    assert proc.returncode == 2 and "simfront:" in proc.stderr
