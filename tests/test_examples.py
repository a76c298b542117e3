"""The README's first steps run as printed: its own code blocks, taken out of README.md, each pasted into
a Python process started in the repository's top folder with a fresh temporary folder, as a reader
would. Each must stop its session and leave nothing behind."""
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

from tarvesk.libs import vantrel

REPO = pathlib.Path(__file__).resolve().parents[1]
SNIPPETS = {"First live session": "first_live_session.py", "First back-test": "first_backtest.py"}


def readme_blocks():
    """{section heading: the python block under it}, as README.md prints them."""
    blocks, heading = {}, None
    for m in re.finditer(r"^## ([^\n]+)$|^```python\n(.*?)^```$", (REPO / "README.md").read_text(encoding="utf-8"),
                         re.M | re.S):
        if m.group(1):
            heading = m.group(1).strip()
        elif heading in SNIPPETS:
            blocks[heading] = m.group(2)
    return blocks


def run_from_top(args, tmp_path, timeout=60):
    """Python with `args`, started in the top folder with the temporary folders under a fresh
    folder of its own; returns stdout and that folder."""
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    done = subprocess.run([sys.executable, *args], cwd=REPO, capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, "TMPDIR": str(scratch)})
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    return done.stdout, scratch


def run_pasted(code, tmp_path, timeout=60):
    """The code as pasting it into `python` in the top folder runs it."""
    return run_from_top(["-c", code], tmp_path, timeout)


def test_readme_has_both_snippets_and_the_example_files_are_them():
    blocks = readme_blocks()
    assert set(blocks) == set(SNIPPETS)
    for heading, name in SNIPPETS.items():
        lines = (REPO / "examples" / name).read_text(encoding="utf-8").splitlines(keepends=True)
        assert lines[0].startswith('"""')  # the file's one-line docstring is all the README leaves out
        assert "".join(lines[1:]) == blocks[heading], f"examples/{name} differs from the README's block"


def test_first_live_session_as_printed(tmp_path):
    if not hasattr(vantrel.TraderApi, "insert_order"):
        pytest.skip("this build has no live order entry")
    out, scratch = run_pasted(readme_blocks()["First live session"], tmp_path)
    sent = [ln for ln in out.splitlines() if ln.startswith("sent ")]
    assert len(sent) == 1 and "撤单已报送" in sent[0]
    held = {ln.split()[0] for ln in out.splitlines() if " long " in ln and " short " in ln}
    assert {"rb2505", "cu2503", "m2505"} <= held
    assert "交易接口释放" in out  # the session's last line: it was stopped
    assert list(scratch.iterdir()) == []


def test_first_backtest_as_printed(tmp_path):
    out, scratch = run_pasted(readme_blocks()["First back-test"], tmp_path)
    assert "回测结果:" in out and "期末权益" in out
    line = next(ln for ln in out.splitlines() if ln.startswith("result table and picture:"))
    sizes = dict(re.findall(r"(backtest_\w+\.\w+) (\d+) bytes", line))
    assert set(sizes) == {"backtest_result.csv", "backtest_equity.png"}
    assert all(int(n) > 0 for n in sizes.values())
    assert list(scratch.iterdir()) == []


def test_back_tests_run_one_after_another_leave_no_threads(tmp_path):
    """A parameter sweep: the snippet run three times in one process. Each run stops its session,
    so the threads alive after the second run are those alive after the first."""
    code = readme_blocks()["First back-test"]
    sweep = textwrap.dedent(f"""
        import os
        code = {code!r}
        counts = []
        for _ in range(3):
            exec(compile(code, "<README>", "exec"), {{}})
            counts.append(len(os.listdir("/proc/self/task")))
        print("threads after each run:", *counts)
    """)
    out, scratch = run_pasted(sweep, tmp_path, timeout=120)
    counts = [int(n) for n in out.rsplit("threads after each run:", 1)[1].split()]
    # The first run also starts the process-wide pools (polars, the picture's library).
    assert counts[2] <= counts[1], counts
    assert list(scratch.iterdir()) == []


def test_backtest_demo_leaves_no_folder_behind(tmp_path):
    """`make demo`'s back-test: without --result-folder its temporary folder goes at the end."""
    out, scratch = run_from_top([str(REPO / "examples" / "backtest_demo.py")], tmp_path, timeout=90)
    assert "回测结果:" in out and "(removed at the end)" in out
    assert list(scratch.iterdir()) == []


def test_trade_book_comes_again_at_each_login_and_the_owner_counts_fills_once(sim, tmp_path):
    """A fill's push and the whole trade book pushed at a re-login have one shape, so the book
    brings the fill again; the examples' owner side (new_fills) counts it once."""
    if not hasattr(vantrel.TraderApi, "insert_order"):
        pytest.skip("this build has no live order entry")
    sys.path.insert(0, str(REPO / "examples"))
    from strategy import new_fills
    from tarvesk.weftchannel import ThreadChan

    notify = {k: ThreadChan() for k in ("ans_queue", "rtn_queue", "quote_queue", "ans_order_queue")}
    rates = {"Session": 1000, "ReqQry": 1000, "OrderInsert": 1000, "OrderAction": 1000}
    td = vantrel.TraderApi(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id, AuthCode=sim.auth_code,
                           TradeFrontAddr=sim.td_front, Notify=notify, Reqqueue=ThreadChan(),
                           Orderqueue=ThreadChan(), _FTDmaxsize=rates, flowfile=str(tmp_path))
    pushes = []

    def trade_push(until):
        """The trade pushes taken from rtn_queue until one holds `until` (bounded by the channel's wait)."""
        while True:
            push = notify["rtn_queue"].get(timeout=30)
            if "trade" in push:
                pushes.append(push)
                if until(push["trade"]):
                    return push

    try:
        assert notify["ans_queue"].get(timeout=30) is True
        seen: set[str] = set()
        quote = td.get_quote({"InstrumentID": "rb2505", "wait_return": True})
        ask = quote["UpperLimitPrice"] - 10 * 1.0  # rb2505 moves in steps of 1
        sim.push_tick(InstrumentID="rb2505", LastPrice=ask, Volume=10, AskPrice1=ask, AskVolume1=100,
                      BidPrice1=ask - 1, BidVolume1=100)
        sent = td.insert_order({"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": quote["UpperLimitPrice"],
                                "Volume": 1, "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False,
                                "HedgeFlag": "1", "advanced": None, "OrderMemo": "relogin"})
        assert isinstance(sent, dict), sent
        order_id = next(iter(sent))
        ref = sent[order_id]["OrderRef"]
        fill = trade_push(lambda trades: any(t["OrderRef"] == ref for t in trades.values()))
        (trade_id,) = [k for k, t in fill["trade"].items()]
        assert set(fill) == {"trade", "return"} and fill["return"] is True
        counted = sum(len(new_fills(p, seen)) for p in pushes)
        assert trade_id in seen

        sim.drop_connections(td=True, md=False)
        assert notify["ans_queue"].get(timeout=30) is True  # LoginReady again
        book = trade_push(lambda trades: trade_id in trades)
        # The book's push: the same keys as a fill's, the fill's record among the others.
        assert set(book) == set(fill)
        assert set(book["trade"][trade_id]) >= set(fill["trade"][trade_id]) - {"FrontID_SessionID"}
        assert book["trade"][trade_id]["TradeID"] == fill["trade"][trade_id]["TradeID"]
        assert new_fills(book, seen) == {}  # nothing new: the fill is counted once
        assert len(seen) == counted
    finally:
        td._exception_queue.put("test done")
        for t in [td.exception, *td.threads]:
            t.join(15)
