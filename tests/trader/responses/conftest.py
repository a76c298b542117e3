"""Fixtures of the response-worker tests: a session whose real response worker is fed messages by
hand, while the query sender and the return workers stay idle."""
import glob

import pytest

from tarvesk import weftchannel as wc

from session_kit import drain, quiet

Fed = quiet(keep=("_whilereq", "_whilereq_order", "_checkOnRtnOrder", "_checkOnRtnTrade", "_NewQuote"))
# Only the CSV writer runs: the books are changed by hand and the files asked for by hand.
Writer = quiet(keep=("_whilereq", "_whilereq_order", "_checkrsp", "_checkOnRtnOrder",
                     "_checkOnRtnTrade", "_NewQuote"))


@pytest.fixture
def writer(make_session, silent_front):
    return make_session(silent_front.addr, cls=Writer)


@pytest.fixture
def sliced_writer(make_session, silent_front):
    """The writer, reading one changed record of the order book per hold of data_lock."""
    return make_session(silent_front.addr, cls=type("SlicedWriter", (Writer,), {"_order_file_slice": 1}))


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
