"""The README's first steps run as printed: its own code blocks, taken out of README.md, each pasted into
a Python process started in the repository's top folder with a fresh temporary folder, as a reader
would. Each must stop its session and leave nothing behind."""
import math
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

from tarvesk.libs import vantrel

REPO = pathlib.Path(__file__).resolve().parents[1]
SNIPPETS = {"First live session": "first_live_session.py", "First back-test": "first_backtest.py",
            "Parameter sweep": "parameter_sweep.py"}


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


def stop(session):
    """The owner's stop, as the README's snippets do it: the session's threads all end."""
    session._exception_queue.put("test done")
    for t in [session.exception, *session.threads]:
        t.join(15)
    assert not any(t.is_alive() for t in [session.exception, *session.threads])


def run_pasted(code, tmp_path, timeout=60):
    """The code as pasting it into `python` in the top folder runs it."""
    return run_from_top(["-c", code], tmp_path, timeout)


def test_readme_has_its_snippets_and_the_example_files_are_them():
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


def test_first_backtest_as_printed_twice_in_one_process(tmp_path):
    """The snippet run twice in one process, as a parameter sweep would: each run prints its report
    and the sizes of its files, stops its session and removes its folder, so the threads alive after
    the second run are those alive after the first (which also started the process-wide pools)."""
    code = readme_blocks()["First back-test"]
    sweep = textwrap.dedent(f"""
        import os, time
        counts = []
        for _ in range(2):
            exec(compile({code!r}, "<README>", "exec"), {{}})
            counts.append(len(os.listdir("/proc/self/task")))
        # a stopped session's threads end on their own after the run returns: the second run's
        # are given the time to go before they count as left behind
        deadline = time.monotonic() + 15
        while counts[1] > counts[0] and time.monotonic() < deadline:
            time.sleep(0.05)
            counts[1] = len(os.listdir("/proc/self/task"))
        print("threads after each run:", *counts)
    """)
    out, scratch = run_pasted(sweep, tmp_path, timeout=120)
    assert out.count("回测结果:") == 2 and "期末权益" in out
    lines = [ln for ln in out.splitlines() if ln.startswith("orders filled:")]
    assert len(lines) == 2
    for line in lines:
        assert int(line.split()[2]) > 0  # the strategy's orders were answered as filled, and read
        assert "result table and picture:" in line
        sizes = dict(re.findall(r"(backtest_\w+\.\w+) (\d+) bytes", line))
        assert set(sizes) == {"backtest_result.csv", "backtest_equity.png"}
        assert all(int(n) > 0 for n in sizes.values())
    first, second = (int(n) for n in out.rsplit("threads after each run:", 1)[1].split())
    assert second <= first, (first, second)
    assert list(scratch.iterdir()) == []


def test_parameter_sweep_as_printed(tmp_path):
    """The sweep in a pool of spawned processes: a finite balance per parameter set, and the same
    balances as the function gives when run here."""
    out, scratch = run_pasted(readme_blocks()["Parameter sweep"], tmp_path, timeout=240)
    rows = re.findall(r"^windows \((\d+), (\d+)\) final balance ([\d,.]+)$", out, re.M)
    assert len(rows) == 6, out[-2000:]
    balances = {(int(a), int(b)): float(c.replace(",", "")) for a, b, c in rows}
    assert all(math.isfinite(v) and v > 0 for v in balances.values())
    assert len(set(balances.values())) > 1  # the windows matter
    sys.path.insert(0, str(REPO / "examples"))
    from sweep import final_balance
    assert round(final_balance((10, 40)), 2) == balances[(10, 40)]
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
        (trade_id,) = fill["trade"]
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
        assert sum(trade_id in p["trade"] for p in pushes) == 2  # the fill arrived twice
        assert new_fills(book, seen) == {}  # and is counted once
        assert len(seen) == counted
    finally:
        stop(td)


# ---- docs/reference.md: the keys each command reads ----

REFERENCE = REPO / "docs" / "reference.md"
NAME = re.compile(r"`([A-Za-z_]\w*)`")


def reference_tables():
    """The reference's command tables: {"live"|"backtest": {reqfuncname: [keys]}} and the order
    key tables {"live"|"backtest": [keys]}."""
    text = REFERENCE.read_text(encoding="utf-8")
    commands, order_keys, where = {}, {}, None
    for line in text.splitlines():
        if line.startswith("Live (`TraderApi`)"):
            where = ("commands", "live")
        elif line.startswith("Back-test (`TraderBackTestApi`)"):
            where = ("commands", "backtest")
        elif line.startswith("`insert_order`, live"):
            where = ("orders", "live")
        elif line.startswith("`insert_order`, back-test"):
            where = ("orders", "backtest")
        elif line.startswith("#"):
            where = None
        if not where or not line.startswith("| `") or line.startswith("| `reqfuncname`"):
            continue
        cells = [c.strip() for c in line.strip("|").split("|")]
        if where[0] == "commands":
            keys = [] if "see \"Order commands\"" in cells[1] else NAME.findall(cells[1])
            for name in NAME.findall(cells[0]):
                commands.setdefault(where[1], {})[name] = keys
        else:
            order_keys.setdefault(where[1], []).extend(NAME.findall(cells[0]))
    return commands, order_keys


def test_reference_gives_the_order_keys_the_code_reads():
    _, order_keys = reference_tables()
    assert {"Offset", "Volume"} <= set(order_keys["live"]) & set(order_keys["backtest"])
    assert "_signal_quote" in order_keys["backtest"]
    # The order record's names for the same things are not what an order command takes.
    assert not {"CombOffsetFlag", "VolumeTotalOriginal"} & set(order_keys["live"] + order_keys["backtest"])


def command_table(ask, cls):
    """The names the session's command table holds: each method name (and the one renamed command)
    sent bare is refused as unknown unless the table has it."""
    names = [n for n, v in vars(cls).items() if callable(v)] + ["_get_trading_day"]
    return {n for n in names if "未知的方法" not in str(ask({"reqfuncname": n}))}


class Asker:
    """Sends commands on a session's command channel and takes the answer to each by its ReqID."""

    def __init__(self, channel, answers):
        self.channel, self.answers, self.n = channel, answers, 0

    def __call__(self, command):
        self.n += 1
        req_id = f"check-{self.n}"
        self.channel.put({**command, "ReqID": req_id})
        while True:  # each get is bounded; other items (LoginReady) are skipped
            answer = self.answers.get(timeout=30)
            if isinstance(answer, dict) and req_id in answer:
                return answer[req_id]


def missing_key_refused(answer, key):
    return isinstance(answer, str) and f"'{key}'" in answer


def check_keys(ask, name, command, keys):
    """Each listed key removed is refused by its name; with all of them the command runs (no key
    missing). Returns the full command's answer."""
    for k in keys:
        less = {x: v for x, v in command.items() if x != k}
        assert missing_key_refused(ask(less), k), (name, k)
    answer = ask(command)
    assert not (isinstance(answer, str) and "找不到键" in answer), (name, answer)
    return answer


def sample_values(quote, order_id):
    """A valid value for every key the tables name."""
    return {"InstrumentID": "rb2505", "to_dicts": False, "_ctp": None, "OrderStatus": "", "CombOffsetFlag": "",
            "Direction": "", "OrderMemo": "", "order_id": order_id, "TradeID": "", "ProductID": "",
            "ExchangeID": "", "ProductClass": "", "OptionsType": "", "min_expire_rest_days": 0,
            "max_expire_rest_days": 0, "UnderlyingInstrID": "m2505", "underlying_price": 3000.0,
            "price_level": 1, "group_option": [], "InputPrice": 100.0, "UnderlyingPrice": 3000.0,
            "HedgeFlag": "1", "CombInstrumentID": "SP m2505&m2509", "best_price": True, "leg1": "rb2505",
            "leg2": "rb2505", "LegInstrumentID": "m2505", "_signal_quote": quote}


def test_live_session_reads_the_keys_the_reference_lists(sim, tmp_path):
    if not hasattr(vantrel.TraderApi, "insert_order"):
        pytest.skip("this build has no live order entry")
    from tarvesk.weftchannel import ThreadChan

    commands, order_keys = reference_tables()
    notify = {k: ThreadChan() for k in ("ans_queue", "rtn_queue", "quote_queue", "ans_order_queue")}
    rates = {"Session": 1000, "ReqQry": 1000, "OrderInsert": 1000, "OrderAction": 1000}
    td = vantrel.TraderApi(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id, AuthCode=sim.auth_code,
                           TradeFrontAddr=sim.td_front, Notify=notify, Reqqueue=ThreadChan(),
                           Orderqueue=ThreadChan(), quote_queue=ThreadChan(), _FTDmaxsize=rates,
                           flowfile=str(tmp_path))
    try:
        assert notify["ans_queue"].get(timeout=30) is True
        ask_order = Asker(td._Orderqueue, notify["ans_order_queue"])
        quote = td.get_quote({"InstrumentID": "rb2505", "wait_return": True})
        order = {"reqfuncname": "insert_order", "InstrumentID": "rb2505", "ExchangeID": "SHFE",
                 "LimitPrice": quote["LowerLimitPrice"], "Volume": 1, "Direction": "Buy", "Offset": "Open",
                 "avoid_self_trade": False, "HedgeFlag": "1", "advanced": None, "OrderMemo": "keys"}
        assert set(order) - {"reqfuncname"} == set(order_keys["live"])
        sent = check_keys(ask_order, "insert_order", order, order_keys["live"])
        assert isinstance(sent, dict), sent  # a resting order
        (order_id,) = sent
        # The legs of spread_price need quotes in the session's quote book.
        td._quote_queue.put({**quote, "UpdateTime": "09:00:01"})
        values = sample_values(quote, order_id)
        ask = Asker(td._Reqqueue, notify["ans_queue"])
        assert command_table(ask, vantrel.TraderApi) == set(commands["live"])
        overrides = {"insert_comb_action": {"InstrumentID": "SP m2505&m2509", "ExchangeID": "DCE", "Volume": 1,
                                            "Direction": "Buy", "CombDirection": "Comb"},
                     "qry_symbol_comb_uncomb": {"ExchangeID": "DCE"},
                     **{n: {"InstrumentID": "m2505-C-3000"}
                        for n in ("get_option_marginrate", "get_option_magin", "get_option_commission")}}
        for name, keys in commands["live"].items():
            given = {**values, **overrides.get(name, {})}
            command = {"reqfuncname": name, **{k: given[k] for k in keys}}
            check_keys(ask, name, command, keys)
        cancel = {"reqfuncname": "cancel_order", "order_id": order_id, "OrderMemo": "keys"}
        answer = check_keys(ask_order, "cancel_order", cancel, ["order_id", "OrderMemo"])
        assert isinstance(answer, dict), answer
    finally:
        stop(td)


def test_backtest_session_reads_the_keys_the_reference_lists(tmp_path):
    from tarvesk.backtest import BackTest
    from tarvesk.weftchannel import ThreadChan

    commands, order_keys = reference_tables()
    data = REPO / "data" / "backtest"
    bt = BackTest([data / "rb2405.csv"], data / "instruments.csv", result_file=str(tmp_path / "results"))
    notify = {"ans_queue": ThreadChan(), "rtn_queue": ThreadChan(), "quote_queue": ThreadChan()}
    td = vantrel.TraderBackTestApi("", "", "", bt, Reqqueue=ThreadChan(), Notify=notify,
                                   quote_queue=ThreadChan(), VTexception_queue=ThreadChan(), flowfile=str(tmp_path))
    try:
        assert notify["ans_queue"].get(timeout=30) is True
        quote = notify["quote_queue"].get(timeout=30)["quote"]  # the replay waits for the next take
        ask = Asker(td._Reqqueue, notify["ans_queue"])
        assert command_table(ask, vantrel.TraderBackTestApi) == set(commands["backtest"])
        order = {"reqfuncname": "insert_order", "InstrumentID": "rb2405", "ExchangeID": "SHFE",
                 "LimitPrice": quote["LastPrice"], "Volume": 1, "Direction": "Buy", "Offset": "Open",
                 "_signal_quote": quote}
        assert set(order) - {"reqfuncname"} == set(order_keys["backtest"])
        filled = check_keys(ask, "insert_order", order, order_keys["backtest"])
        assert isinstance(filled, dict), filled
        (order_id,) = filled
        values = {**sample_values(quote, order_id), "InstrumentID": "rb2405", "leg1": "rb2405", "leg2": "rb2405",
                  "UnderlyingInstrID": "rb2405", "CombInstrumentID": "rb2405"}
        # A method that raises ends a back-test session: these run with every key only where
        # the sample data holds what they compute on (an option, a combination).
        partial = {"get_symbol_option", "get_option", "get_option_marginrate", "get_option_magin",
                   "get_option_commission", "get_comb_position", "insert_order"}
        for name, keys in commands["backtest"].items():
            command = {"reqfuncname": name, **{k: values[k] for k in keys}}
            if name in partial:
                for k in keys:
                    assert missing_key_refused(ask({x: v for x, v in command.items() if x != k}), k), (name, k)
            else:
                check_keys(ask, name, command, keys)
        assert td.exception.is_alive()  # nothing above stopped the session
    finally:
        stop(td)


# ---- what each way of ending a process leaves behind ----

ENDING = """
import os, signal, sys
# A process started in the background by a non-interactive shell inherits SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
from tarvesk.libs import vantrel
from tarvesk.simfront import SimFront
from tarvesk.weftchannel import ThreadChan
sim = SimFront("data/sim/demo.json").start()
ans = ThreadChan()
td = vantrel.TraderApi(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id, AuthCode=sim.auth_code,
                       TradeFrontAddr=sim.td_front, Reqqueue=ThreadChan(), Orderqueue=ThreadChan(),
                       Notify={"ans_queue": ans}, flowfile=sys.argv[1])
assert ans.get(timeout=30) is True
how = sys.argv[2]
if how == "owner":
    td._exception_queue.put("owner done")
    td.exception.join(15)
else:
    os.kill(os.getpid(), getattr(signal, how))  # as Ctrl-C or `kill` would
    signal.pause()
"""


# An uncaught KeyboardInterrupt ends Python by the signal itself once the exit hooks have run.
@pytest.mark.parametrize("how, status, json_written", [("owner", 0, True), ("SIGINT", -2, True),
                                                       ("SIGTERM", -15, False)])
def test_what_each_way_of_ending_leaves_behind(tmp_path, how, status, json_written):
    import polars as pl

    flow = tmp_path / "flow"
    done = subprocess.run([sys.executable, "-c", ENDING, str(flow), how], cwd=REPO, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == status, done.stderr[-2000:]
    folder = flow / "logs" / "9999" / "sim001"
    assert (folder / "PositionTest.json").exists() == json_written
    # The CSV snapshots are replaced whole, so even a killed process leaves complete ones.
    for name in ("positions.csv", "positiondetail.csv", "ProductProperty.csv"):
        assert pl.read_csv(folder / name).height > 0, name
    assert not list(folder.glob("*.tmp"))


# ---- docs/reference.md: the back-test's result files ----


def reference_section_table(heading_start, first_cell):
    """First cells of the rows of the reference table whose header starts with `first_cell`, in
    the section whose heading starts with `heading_start`."""
    text = REFERENCE.read_text(encoding="utf-8")
    section = text[text.index(heading_start):]
    section = section[:section.find("\n## ", 1) if "\n## " in section[1:] else None]
    rows, inside = [], False
    for line in section.splitlines():
        if line.startswith(f"| {first_cell} |"):
            inside = True
        elif inside and line.startswith("|") and not line.startswith("|---"):
            rows.append(line.strip("|").split("|")[0].strip())
        elif inside and not line.startswith("|"):
            break
    return rows


@pytest.mark.parametrize("draw_line", [False, True])
def test_backtest_result_files_are_as_the_reference_says(tmp_path, capsys, draw_line):
    import json

    import polars as pl
    from tarvesk.backtest import BackTest
    from tarvesk.weftchannel import ThreadChan

    sys.path.insert(0, str(REPO / "examples"))
    from strategy import MovingAverageCross, order_commands

    data, out = REPO / "data" / "backtest", tmp_path / "results"
    bt = BackTest([data / "rb2405.csv"], data / "instruments.csv", result_file=str(out), draw_line=draw_line)
    notify = {"ans_queue": ThreadChan(), "rtn_queue": ThreadChan(), "quote_queue": ThreadChan()}
    td = vantrel.TraderBackTestApi("", "", "", bt, Reqqueue=ThreadChan(), Notify=notify, quote_queue=ThreadChan(),
                                   flowfile=str(tmp_path / "flow"))
    strategy = MovingAverageCross("rb2405", exchange_id="SHFE")
    try:
        while "backtestfinished" not in (item := notify["quote_queue"].get(timeout=30)):
            for cmd in order_commands(strategy.on_quote(item["quote"]), "SHFE", item["quote"]):
                td._Reqqueue.put(cmd)
        td.testquote.join(60)
        assert not td.testquote.is_alive()
    finally:
        stop(td)
    written = {p.name for p in out.iterdir()}
    expected = {"backtest_result.csv", "backtest_equity.png" if draw_line else "backtest_metrics.json"}
    assert written == expected
    columns = [c.strip("`") for c in reference_section_table("## Back-test results", "Column")]
    table = pl.read_csv(out / "backtest_result.csv")
    assert table.columns == columns and len(columns) == 18
    assert set(table["win"].drop_nulls().unique()) <= {1, -1} and table.height > 3
    report = capsys.readouterr().out.split("回测结果:\n", 1)[1].splitlines()[0]
    keys = [k for cell in reference_section_table("## Back-test results", "Key") for k in cell.split(", ")]
    printed = [k for k in re.findall(r"'([^']+)':", report)]
    assert printed == keys
    if not draw_line:
        # The driver's figures, then whether the run finished ("Complete or not").
        metrics = json.loads((out / "backtest_metrics.json").read_text(encoding="utf-8"))
        assert list(metrics) == keys[10:] + ["回测完成", "未完成原因", "回放至"]
        assert (metrics["回测完成"], metrics["未完成原因"], metrics["回放至"]) == (True, None, None)
