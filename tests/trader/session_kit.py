"""Helpers of the trader session tests."""
import socket
import threading

from tarvesk.libs import vantrel

from helpers import drain, stop_session, wait_until  # noqa: F401  (re-exported for the trader tests)


class SilentFront:
    """A TCP listener on loopback that accepts and never speaks: reachable, never connected."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.addr = "tcp://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


def quiet(base=vantrel.TraderApi, keep=("_whilereq", "_whilereq_order", "_checkrsp",
                                       "_checkOnRtnOrder", "_checkOnRtnTrade")):
    """A subclass whose named workers return at once, so their channels keep what is queued."""
    ns = {name: (lambda self: None) for name in keep}
    ns["_connect_timeout"] = 600
    return type("Quiet" + base.__name__, (base,), ns)


class LoginChain(vantrel.TraderApi):
    """Stands in for the response worker: keeps every response, takes the login answer's ids and
    acknowledges each response so the query sender goes on."""

    def _checkrsp(self):
        while True:
            msg = self._sendOnRspqueue.get()
            if isinstance(msg, str) and msg == "exception":
                return
            self.__dict__.setdefault("answers", []).append(msg)
            held = self.__dict__.get("hold_acks")  # a threading.Event the test may clear
            if held is not None:
                held.wait()
            rsp = msg["rsp"]
            if msg["reqfunc"] == "OnRspUserLogin" and rsp:
                self._FrontID, self._SessionID = rsp["FrontID"], rsp["SessionID"]
                if int(rsp["MaxOrderRef"] or 0) > self._OrderRef:
                    self._OrderRef = int(rsp["MaxOrderRef"])
            self._RoadOne.put({"nRequestID": msg["nRequestID"], "bIsLast": msg["bIsLast"],
                               "pRspInfo": msg["pRspInfo"]})


def sim_session(make_session, sim, cls=LoginChain, **kw):
    kw.setdefault("AuthCode", sim.auth_code)
    kw.setdefault("AppID", sim.app_id)
    return make_session(sim.td_front, cls=cls, BrokerID=sim.broker_id, UserID=sim.user_id,
                        Password=sim.password, **kw)


def login(s, timeout=10):
    """Waits for the authentication the connect callback asked for, then logs in."""
    assert wait_until(lambda: any(m["reqfunc"] == "OnRspAuthenticate"
                                  for m in list(s.__dict__.get("answers", []))), timeout)
    s.sendreq("ReqUserLogin", {"wait_return": True})
    assert s._BackSuccFail.get(timeout=timeout) is True
    s._is_login = True


def token_held(gate):
    """True when the one-slot rate gate is full (holds its token)."""
    import queue
    try:
        gate.put_nowait(0)
    except queue.Full:
        return True
    gate.get_nowait()
    return False
