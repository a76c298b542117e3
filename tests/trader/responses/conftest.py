"""Fixtures of the response-worker tests: a session whose real response worker is fed messages by
hand, while the query sender and the return workers stay idle."""
import glob
import threading

import pytest

from tarvesk import weftchannel as wc

from session_kit import drain, quiet, wait_until

Fed = quiet(keep=("_whilereq", "_whilereq_order", "_checkOnRtnOrder", "_checkOnRtnTrade", "_NewQuote"))
# Only the CSV writer runs: the books are changed by hand and the files asked for by hand.
Writer = quiet(keep=("_whilereq", "_whilereq_order", "_checkrsp", "_checkOnRtnOrder",
                     "_checkOnRtnTrade", "_NewQuote"))


@pytest.fixture
def writer(make_session, silent_front):
    return make_session(silent_front.addr, cls=Writer)


@pytest.fixture
def sliced_writer(make_session, silent_front):
    """The writer, reading one changed record of the order and trade books per hold of data_lock."""
    return make_session(silent_front.addr, cls=type("SlicedWriter", (Writer,), {
        "_order_file_slice": 1, "_trade_file_slice": 1}))


class WriterHolds:
    """data_lock as the session's code takes it, counting the CSV writer's holds; before each of
    them `between(n)` runs under the real lock: a change landing between two of the writer's
    slices."""

    def __init__(self, s):
        self.s, self.real = s, s.data_lock
        self.count = 0
        self.between = None

    def acquire(self, *args, **kw):
        if threading.current_thread().name == self.s.savedata.name:
            self.count += 1
            if self.between is not None:
                with self.real:
                    self.between(self.count)
        return self.real.acquire(*args, **kw)

    def release(self):
        self.real.release()

    def run(self, between, ask, holds):
        """From now on `between(n)` runs before each of the writer's holds; asks for a write and
        waits until the writer has taken more than `holds` holds."""
        with self.real:
            self.count = 0
            self.between = between
        ask()
        return wait_until(lambda: self.count > holds, 10)

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc):
        self.release()


@pytest.fixture
def writer_holds():
    """Puts WriterHolds in place of a session's data_lock; gives it back."""
    def count(s):
        s.data_lock = WriterHolds(s)
        return s.data_lock
    return count


class Feeder:
    """Puts CallbackMessages on the worker's channel and returns each acknowledgement."""

    def __init__(self, session):
        self.s = session

    def __call__(self, reqfunc, rsp=None, nRequestID=1, bIsLast=True, pRspInfo=None, reqoper="操作"):
        self.s._sendOnRspqueue.put({"rsp": rsp, "pRspInfo": pRspInfo, "nRequestID": nRequestID,
                                    "bIsLast": bIsLast, "reqfunc": reqfunc,
                                    "kw": {"reqfunc": "ReqQry", "reqoper": reqoper}})
        return self.s._RoadOne.get(timeout=10)

    def queued(self):
        """Names and records of the requests queued since the last call."""
        return [(item[3]["reqfuncname"], item[3]) for item in drain(self.s._sendReqQryqueue)]

    def sent(self, rec_id, **record):
        """Files a request record as if the query sender had just sent it."""
        record["nRequestID"] = rec_id
        self.s._ReqID[rec_id] = record
        self.s._nRequestID_req.append(rec_id)
        return record

    def log(self):
        return "".join(open(p, encoding="utf-8").read() for p in glob.glob(self.s._logfile + "/*.txt"))


@pytest.fixture
def owner():
    return {"ans_queue": wc.ThreadChan(), "rtn_queue": wc.ThreadChan(), "quote_queue": wc.ThreadChan(),
            "ans_order_queue": wc.ThreadChan()}


@pytest.fixture
def fed(make_session, silent_front, owner):
    """(session, feeder) with the owner's Notify channels, a quote and a subscription channel."""
    s = make_session(silent_front.addr, cls=Fed, Notify=owner, quote_queue=wc.ThreadChan(),
                     Subscribequeue=wc.ThreadChan(), VTexception_queue=wc.ThreadChan())
    s.TradingDay = "20250107"
    return s, Feeder(s)
