"""A failed write of the daily log or a book file (a file-size limit standing in for a full disk)
never ends a worker: it is reported once, on stderr and the owner's channel, and the session goes
on trading and booking. Run in a child process: the limit holds for the whole process."""
import json
import pathlib
import subprocess
import sys

TESTS = pathlib.Path(__file__).resolve().parents[1]

CHILD = r"""
import json, resource, sys
sys.path[:0] = [sys.argv[2], sys.argv[3]]
from tarvesk.simfront import SimFront
from fault_kit import Owner, book_mismatches, wait_until

sim = SimFront(sys.argv[4]).start()
sim.push_tick({"InstrumentID": "rb2505", "LastPrice": 3300.0, "Volume": 10, "BidPrice1": 3299.0,
               "BidVolume1": 20, "AskPrice1": 3301.0, "AskVolume1": 20})
owner = Owner(sim, sys.argv[1])
td = owner.td
errors = []


class Tap:
    def __init__(self, chan):
        self.chan = chan

    def put(self, item):
        if isinstance(item, dict) and "error" in item:
            errors.append(item)
        self.chan.put(item)


td._Notify["rtn_queue"] = Tap(td._Notify["rtn_queue"])
# every file of the process is now full: the next write of the log or of a CSV file fails
resource.setrlimit(resource.RLIMIT_FSIZE, (16, resource.RLIM_INFINITY))
answers = [td.insert_order({"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": 3301.0,
                            "Volume": 1, "Direction": "Buy", "Offset": "Open",
                            "avoid_self_trade": False, "HedgeFlag": "1", "advanced": None,
                            "OrderMemo": "full"}) for _ in range(2)]
booked = wait_until(lambda: book_mismatches(td, sim) == [] and len(td._TradeDict) == 2, 15)
out = {"answers": [sorted(a) if isinstance(a, dict) else a for a in answers],
       "booked": bool(booked), "mismatches": book_mismatches(td, sim),
       "errors": [e["error"] for e in errors], "alive": owner.stop()}
sim.stop()
print(json.dumps(out, ensure_ascii=False))
"""


def test_a_full_disk_ends_no_worker(tmp_path):
    run = subprocess.run(
        [sys.executable, "-c", CHILD, str(tmp_path), str(TESTS / "faults"), str(TESTS),
         str(TESTS.parent / "data" / "sim" / "demo.json")],
        capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout.strip().splitlines()[-1])
    assert all(isinstance(a, list) and len(a) == 1 for a in out["answers"]), out["answers"]
    assert out["booked"], out["mismatches"]
    assert len(out["errors"]) == 1 and "File too large" in out["errors"][0]
    assert run.stderr.count("日志或文件写入失败") == 1, run.stderr[-3000:]
    assert out["alive"] == []
