"""A whole live run and a whole back-test run leave neither the password nor the authentication
code in any file they write or in what they print."""
import pathlib
import sys

import pytest

from tarvesk.backtest import BackTest
from tarvesk.libs import vantrel
from tarvesk.weftchannel import ThreadChan

from fault_kit import Owner, wait_until

REPO = pathlib.Path(__file__).resolve().parents[2]


def leaks(folder, printed, secrets):
    """(file or "stdout", secret) for every place a secret shows, in text or in bytes."""
    found = []
    files = [p for p in pathlib.Path(folder).rglob("*") if p.is_file()]
    assert files
    for p in files:
        data = p.read_bytes()
        found += [(str(p), s) for s in secrets if s.encode() in data or s.encode("gb18030") in data]
    found += [("stdout", s) for s in secrets if s in printed]
    return found, files


def test_live_run_keeps_the_secrets(sim, tmp_path, capfd):
    owner = Owner(sim, tmp_path, md=True)
    owner.subs.put({"Subscribe": ["rb2505", "cu2503"]})
    assert wait_until(lambda: sim.subscribers("rb2505") == 1)
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, BidPrice1=3309.0, BidVolume1=5,
                  AskPrice1=3311.0, AskVolume1=3)
    assert wait_until(lambda: "rb2505" in owner.td._Quote)
    assert owner.command(owner.req, "get_account_ctp")
    if hasattr(vantrel.TraderApi, "insert_order"):
        answer = owner.insert(price=3311.0, volume=1)
        assert isinstance(answer, dict), answer
    assert owner.stop() == []
    printed = capfd.readouterr().out
    found, files = leaks(tmp_path, printed, [sim.password, sim.auth_code])
    names = {p.name for p in files}
    assert {"PositionTest.json", "positions.csv", "positiondetail.csv"} <= names
    assert any(n.endswith(".txt") for n in names)  # the daily log
    assert found == []


def test_backtest_run_keeps_the_secrets(tmp_path, capfd):
    sys.path.insert(0, str(REPO / "examples"))
    from strategy import MovingAverageCross, order_commands

    password, auth_code = "Pw-backtest-5521", "AC-backtest-9931"
    data = REPO / "data" / "backtest"
    out = tmp_path / "results"
    out.mkdir()
    bt = BackTest([data / "rb2405.csv"], data / "instruments.csv", balance=1_000_000.0,
                  result_file=str(out), draw_line=True)
    notify = {"ans_queue": ThreadChan(), "rtn_queue": ThreadChan(), "quote_queue": ThreadChan()}
    commands = ThreadChan()
    td = vantrel.TraderBackTestApi("9999", "sim001", password, bt, AuthCode=auth_code, Reqqueue=commands,
                                   Notify=notify, Subscribequeue=ThreadChan(), quote_queue=ThreadChan(),
                                   VTexception_queue=ThreadChan(), flowfile=str(tmp_path))
    vantrel.MdBackTestApi(bt, Notify={"ans_queue": ThreadChan()}, flowfile=str(tmp_path))
    strategy = MovingAverageCross("rb2405", exchange_id="SHFE")
    sent = 0
    while "backtestfinished" not in (item := notify["quote_queue"].get(timeout=30)):
        for cmd in order_commands(strategy.on_quote(item["quote"]), "SHFE", item["quote"]):
            commands.put(cmd)
            sent += 1
    assert sent > 0
    assert wait_until(lambda: (out / "backtest_result.csv").exists() and (out / "backtest_equity.png").exists(),
                      30)
    # The report is printed once the table is written: wait for it, not only for the file.
    printed = ""

    def reported():
        nonlocal printed
        printed += capfd.readouterr().out
        return "回测结果:" in printed

    assert wait_until(reported, 30)
    td._exception_queue.put("owner done")
    # The files are read once the session's writer has ended: until then it may still be renaming
    # a snapshot's temporary file into place.
    for worker in (td.exception, td.savedata):
        worker.join(15)
        assert not worker.is_alive()
    printed += capfd.readouterr().out
    found, files = leaks(tmp_path, printed, [password, auth_code])
    assert "回测结果:" in printed and any(p.suffix == ".txt" for p in files)
    assert found == []
