"""First back-test: the sample quotes, the example strategy, then the report and the picture."""
import pathlib, shutil, sys, tempfile
sys.path.insert(0, "examples")                           # run from the top folder
from strategy import MovingAverageCross, order_commands  # examples/strategy.py, also run live
from tarvesk.backtest import BackTest
from tarvesk.libs import vantrel
from tarvesk.weftchannel import ThreadChan

data, out = pathlib.Path("data/backtest"), pathlib.Path(tempfile.mkdtemp())
bt = BackTest([data / "rb2405.csv", data / "m2405.parquet"], data / "instruments.csv",
              balance=1_000_000.0, result_file=str(out), draw_line=True)
notify = {"ans_queue": ThreadChan(), "rtn_queue": ThreadChan(), "quote_queue": ThreadChan()}
commands = ThreadChan()
td = vantrel.TraderBackTestApi("", "", "", bt, Reqqueue=commands, Notify=notify, flowfile=str(out),
                               Subscribequeue=ThreadChan(), quote_queue=ThreadChan())
vantrel.MdBackTestApi(bt, Notify={"ans_queue": ThreadChan()}, flowfile=str(out))
assert notify["ans_queue"].get(timeout=30) is True      # LoginReady: the books are seeded
strategies = {iid: MovingAverageCross(iid, exchange_id=bt.symbol_infos[iid]["ExchangeID"])
              for iid in bt.instruments}
fills = 0
while "backtestfinished" not in (item := notify["quote_queue"].get(timeout=60)):
    q = item["quote"]                                    # one recorded quote, in lockstep
    s = strategies[q["InstrumentID"]]
    for cmd in order_commands(s.on_quote(q), s.exchange_id, q):
        commands.put(cmd)                                # filled by the back-test's order entry
    while not notify["rtn_queue"].empty():               # a position and an account push per quote:
        notify["rtn_queue"].get_nowait()                 # read them, or they pile up in memory
    while not notify["ans_queue"].empty():               # {ReqID: {order_id: Order} or a refusal text}
        answer = notify["ans_queue"].get_nowait()
        fills += sum(isinstance(v, dict) for k, v in answer.items() if k != "return")
td.testquote.join(60)                                    # the replay ends once the results are written
print("orders filled:", fills, "result table and picture:",
      *(f"{f} {(out / f).stat().st_size} bytes" for f in ("backtest_result.csv", "backtest_equity.png")))
td._exception_queue.put("done")                          # stop: every worker of the session ends
for t in [td.exception, *td.threads]:
    t.join(15)
shutil.rmtree(out)                                       # results, logs and flow files of the run
