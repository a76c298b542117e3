"""First back-test: the sample quotes, the example strategy, then the report and the picture."""
import pathlib, tempfile, time
from strategy import MovingAverageCross, order_commands   # examples/strategy.py, also run live
from tarvesk.backtest import BackTest
from tarvesk.libs import vantrel
from tarvesk.weftchannel import ThreadChan

data, out = pathlib.Path("data/backtest"), tempfile.mkdtemp()
bt = BackTest([data / "rb2405.csv", data / "m2405.parquet"], data / "instruments.csv",
              balance=1_000_000.0, result_file=out, draw_line=True)
notify = {"ans_queue": ThreadChan(), "rtn_queue": ThreadChan(), "quote_queue": ThreadChan()}
commands = ThreadChan()
td = vantrel.TraderBackTestApi("", "", "", bt, Reqqueue=commands, Notify=notify, flowfile=out,
                               Subscribequeue=ThreadChan(), quote_queue=ThreadChan())
vantrel.MdBackTestApi(bt, Notify={"ans_queue": ThreadChan()}, flowfile=out)
exchange = {iid: info["ExchangeID"] for iid, info in bt.symbol_infos.items()}
strategies = {iid: MovingAverageCross(iid, close_today=exchange[iid] == "SHFE") for iid in bt.instruments}
while "backtestfinished" not in (item := notify["quote_queue"].get(timeout=60)):
    q = item["quote"]                                    # one recorded quote, in lockstep
    for cmd in order_commands(strategies[q["InstrumentID"]].on_quote(q), exchange[q["InstrumentID"]], q):
        commands.put(cmd)                                # filled by the back-test's order entry
files = [pathlib.Path(out) / f for f in ("backtest_result.csv", "backtest_equity.png")]
for _ in range(300):                                     # the report is printed as the table is written
    time.sleep(0.1) if not all(f.exists() for f in files) else None
print("result table and picture:", *files)
