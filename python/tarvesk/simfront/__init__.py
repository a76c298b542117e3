"""Simulated CTP trading and market-data fronts on loopback, driven by a control object.

    with SimFront("data/sim/demo.json") as sim:
        api.RegisterFront(sim.td_front)
        sim.push_tick({"InstrumentID": "rb2505", "LastPrice": 3320.0, "Volume": 10})
        sim.drop_connections(0x1001)

The fronts speak the wire protocol of the binding modules tarvesk.libs.thosttraderapi/thostmduserapi.
"""
from __future__ import annotations

import csv
import json
from pathlib import Path

from . import _front
from .scenario import prepare

__all__ = ["SimFront", "load_scenario", "REASON_READ_FAIL", "REASON_WRITE_FAIL", "REASON_HB_RECV_TIMEOUT",
           "REASON_HB_SEND_TIMEOUT", "REASON_BAD_PACKET"]

# Disconnect reasons the CTP API reports to OnFrontDisconnected.
REASON_READ_FAIL = 0x1001
REASON_WRITE_FAIL = 0x1002
REASON_HB_RECV_TIMEOUT = 0x2001
REASON_HB_SEND_TIMEOUT = 0x2002
REASON_BAD_PACKET = 0x2003

_LOOPBACK_PREFIX = "127."


def load_scenario(source) -> dict:
    """Reads a scenario (path or dict) and completes it: defaults, derived positions, margins and account."""
    base = None
    if isinstance(source, (str, Path)):
        path = Path(source)
        with open(path, encoding="utf-8") as fh:
            raw = json.load(fh)
        base = path.parent
    elif isinstance(source, dict):
        raw = json.loads(json.dumps(source))  # own copy; the caller's dict stays as it was
    else:
        raise TypeError("scenario must be a path or a dict")
    sc = prepare(raw)
    ticks = sc.get("ticks")
    if isinstance(ticks, str):
        tick_path = Path(ticks)
        if not tick_path.is_absolute() and base is not None:
            tick_path = base / tick_path
        sc["ticks"] = str(tick_path)
    return sc


class SimFront:
    """Control object of one simulated broker: a trading front and a market-data front."""

    scenario: dict
    host: str
    td_port: int | None
    md_port: int | None
    # The scenario's first investor: what a session logs in with.
    broker_id: str
    user_id: str
    password: str
    app_id: str
    auth_code: str
    trading_day: str

    def __init__(self, scenario, *, host: str = "127.0.0.1", td_port: int = 0, md_port: int = 0):
        if not str(host).startswith(_LOOPBACK_PREFIX):
            raise ValueError(f"the simulated fronts only listen on loopback (127.0.0.0/8), not {host!r}")
        self.scenario = load_scenario(scenario)
        self.host = host
        self._ports = (int(td_port), int(md_port))
        self._front = None
        self.td_port = self.md_port = None
        first = (self.scenario.get("investors") or [{}])[0]
        self.broker_id = first.get("broker_id", "")
        self.user_id = first.get("user_id", "")
        self.password = first.get("password", "")
        self.app_id = first.get("app_id", "")
        self.auth_code = first.get("auth_code", "")
        self.trading_day = self.scenario.get("trading_day", "")

    def __repr__(self):  # never shows the credentials' secrets
        state = f"td={self.td_front} md={self.md_front}" if self.running else "stopped"
        return f"<SimFront {state} user={self.user_id!r}>"

    # ---- life ----
    @property
    def running(self) -> bool:
        return self._front is not None

    def start(self) -> "SimFront":
        if self._front is not None:
            return self
        front = _front.Front(self.scenario)
        self.td_port, self.md_port = front.start(self.host, *self._ports)
        self._front = front
        return self

    def stop(self) -> None:
        front, self._front = self._front, None
        if front is not None:
            front.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def td_front(self) -> str | None:
        return f"tcp://{self.host}:{self.td_port}" if self.td_port else None

    @property
    def md_front(self) -> str | None:
        return f"tcp://{self.host}:{self.md_port}" if self.md_port else None

    @property
    def control(self) -> "SimFront":
        return self

    def _live(self):
        if self._front is None:
            raise RuntimeError("the simulated fronts are not running; call start() first")
        return self._front

    # ---- market ----
    def push_tick(self, tick: dict | None = None, **fields) -> None:
        """Updates an instrument's market (members of CThostFtdcDepthMarketDataField, InstrumentID required)
        and sends the full record to every market-data session subscribed to it."""
        data = dict(tick or {})
        data.update(fields)
        self._live().push_tick(data)

    def replay(self, path=None, *, speed: float = 1.0, loop: bool = False) -> int:
        """Replays a recorded tick file (CSV with depth-market-data member names as columns) on a feed
        thread, timed by UpdateTime/UpdateMillisec divided by speed (0 = as fast as possible). Columns a
        row lacks keep the instrument's previous value. Returns the number of ticks queued."""
        path = path or self.scenario.get("ticks")
        if not path:
            raise ValueError("no tick file given and the scenario names none")
        kinds = _front.depth_kinds()
        last = {q["InstrumentID"]: dict(q) for q in self._live().book("market")}
        casts = {"int": int, "float": float, "str": str}
        ticks = []
        with open(path, newline="", encoding="utf-8") as fh:
            for lineno, row in enumerate(csv.DictReader(fh), start=2):
                rid = row.get("InstrumentID")
                if not rid:
                    raise ValueError(f"{path}:{lineno}: row without InstrumentID")
                tick = dict(last.get(rid, {"InstrumentID": rid}))
                for key, text in row.items():
                    if key not in kinds:
                        raise ValueError(f"{path}:{lineno}: unknown column {key!r}")
                    if text is None or text == "":
                        continue
                    try:
                        tick[key] = casts[kinds[key]](text)
                    except ValueError:
                        raise ValueError(f"{path}:{lineno}: bad value {text!r} for {key}") from None
                tick.setdefault("TradingDay", self.trading_day)
                tick.setdefault("ActionDay", self.trading_day)
                last[rid] = tick
                ticks.append(tick)
        self._live().replay(ticks, float(speed), bool(loop))
        return len(ticks)

    def random_walk(self, instrument_ids=None, *, count: int = -1, interval: float = 0.5, seed: int = 1) -> None:
        """Feeds a seeded random walk of the instruments (all futures by default) on a feed thread: count
        ticks in all (-1 = until stopped), one round of the instruments every interval seconds (0 = as fast
        as the readers take them)."""
        if instrument_ids is None:
            instrument_ids = [i["InstrumentID"] for i in self.scenario.get("instruments", [])
                              if i.get("ProductClass", "1") == "1"]
        self._live().random_walk(list(instrument_ids), int(count), float(interval), int(seed))

    def wait_feed(self, timeout: float = 30.0) -> bool:
        """Waits until the feed has ended; False when the time-out came first."""
        return self._live().wait_feed(float(timeout))

    def stop_feed(self) -> None:
        self._live().stop_feed()

    @property
    def ticks_sent(self) -> int:
        return self._live().ticks_sent()

    # ---- connections and faults ----
    def drop_connections(self, reason: int = REASON_READ_FAIL, *, td: bool = True, md: bool = True) -> None:
        """Closes every connection (of the chosen fronts); the clients report `reason` to OnFrontDisconnected
        and connect again by themselves."""
        self._live().drop(int(reason), bool(td), bool(md))

    def refuse_connections(self, on: bool = True) -> None:
        """While on, new connections are closed at once (the clients keep retrying)."""
        self._live().refuse_connections(bool(on))

    def delay_connections(self, seconds: float) -> None:
        """New connections are greeted (and so reported connected) only after `seconds`."""
        self._live().delay_connections(float(seconds))

    def fail_next(self, request: str, error_id: int = 1, error_msg: str = "CTP:模拟失败", *,
                  times: int = 1, unfiltered: bool = False) -> None:
        """The next request of this name (e.g. "ReqQryInstrument") is answered with this error; with
        `times`, the next `times` requests of this name each are. With `unfiltered`, only an order or
        trade query that sets no field beyond BrokerID and InvestorID counts: filtered ones are
        answered as usual meanwhile."""
        if not error_id:
            raise ValueError("error_id must not be 0: 0 means success")
        if int(times) < 1:
            raise ValueError("times must be at least 1")
        for _ in range(int(times)):
            self._live().fail_next(str(request), int(error_id), str(error_msg), bool(unfiltered))

    def clear_faults(self, request: str) -> None:
        """Forgets the failures and delays still waiting for requests of this name."""
        self._live().clear_faults(str(request))

    def delay_next(self, request: str, seconds: float) -> None:
        """The answer to the next request of this name is held back for `seconds` (later answers on the same
        connection wait behind it)."""
        self._live().delay_next(str(request), float(seconds))

    def trade_before_order(self) -> None:
        """The next fill delivers its trade return before the order return that goes with it."""
        self._live().trade_before_order()

    def duplicate_next_return(self) -> None:
        """The next order or trade return is delivered twice."""
        self._live().duplicate_next_return()

    def hold_next_return(self) -> None:
        """The next order or trade return is kept back and delivered right after the one that follows it
        (returns of one order arriving out of order)."""
        self._live().hold_next_return()

    def drop_after_partial_fill(self, reason: int = REASON_READ_FAIL) -> None:
        """Right after the next partial fill is reported, the investor's trading sessions are dropped with
        `reason`; the rest of the order goes on filling while they are away."""
        self._live().drop_after_partial_fill(int(reason))

    def drop_before_next(self, request: str, reason: int = REASON_READ_FAIL) -> None:
        """The next trading request of this name (e.g. "ReqOrderInsert") is never read: as it arrives, its
        connection drops with `reason`, and neither it nor anything sent after it on that connection is
        logged or handled; answers held back there (delay_next) are lost with the connection. The client
        connects again by itself."""
        self._live().drop_before_next(str(request), int(reason))

    def set_flow_limits(self, *, qry_freq: int | None = None, ftd_pkg_freq: int | None = None,
                        max_pending: int | None = None) -> None:
        """Flow limits told to connections made from now on (queries per second, packets per second, queries
        in flight)."""
        self._live().set_flow_limits(-1 if qry_freq is None else int(qry_freq),
                                     -1 if ftd_pkg_freq is None else int(ftd_pkg_freq),
                                     -1 if max_pending is None else int(max_pending))

    def requests(self, name: str | None = None, *, front: str | None = None) -> list[dict]:
        """Requests received so far, oldest first: {"front", "name", "nRequestID", "SessionID", "UserID",
        "record"}; secrets in the records are masked."""
        out = self._live().requests()
        return [r for r in out if (name is None or r["name"] == name) and (front is None or r["front"] == front)]

    def clear_requests(self) -> None:
        self._live().clear_requests()

    def connections(self, front: str = "td") -> int:
        """Number of greeted connections on the "td" or "md" front."""
        if front not in ("td", "md"):
            raise ValueError('front must be "td" or "md"')
        return self._live().connections(front == "md")

    def subscribers(self, instrument_id: str) -> int:
        return self._live().subscribers(str(instrument_id))

    def book(self, kind: str) -> list[dict]:
        """A copy of one of the front's books: "market", "instruments", "positions", "position_details",
        "combine_details", "orders", "trades" or "accounts"."""
        return self._live().book(str(kind))
