"""Helpers of the replay tests: quotes as the replay releases them, and a session whose replay
has nothing to release, so that a test feeds its quote worker itself."""
import datetime

from tarvesk import weftchannel as wc
from tarvesk.weftstruct import Quote

from backtest_kit import driver
from session_kit import wait_until

LIMITS = {"rb2405": (3460.0, 3980.0), "rb2410": (3400.0, 3900.0), "m2405": (2960.0, 3340.0)}


def quote(iid, last, day="20240305", at=None, volume=10, **kw):
    """A replay quote of `iid` at `last`, inside its limits, one tick of depth on each side."""
    lower, upper = LIMITS.get(iid, (0.0, 1e9))
    row = {"InstrumentID": iid, "TradingDay": day, "LastPrice": last, "Volume": volume,
           "Turnover": last * volume * 10, "UpperLimitPrice": upper, "LowerLimitPrice": lower,
           "PreSettlementPrice": 3700.0, "BidPrice1": last - 1, "AskPrice1": last + 1,
           "BidVolume1": 5, "AskVolume1": 6, "UpdateTime": "09:00:00",
           "datetime": at or datetime.datetime(2024, 3, 5, 9, 0, volume % 60)}
    row.update(kw)
    return Quote().update(row).to_dict()


def fed_session(make_bt, owner, infos=None, **kw):
    """A session with a quote channel; its replay is over (the end message already taken), so
    the quotes a test puts on _quote_queue are the only ones."""
    drv = driver(infos, **kw) if infos is not None else driver(**kw)
    s = make_bt(drv, quote_queue=wc.ThreadChan())
    assert owner.quote.get(timeout=5) == {"backtestfinished": "backtestfinished", "return": True}
    owner.ans.get(timeout=2)
    assert wait_until(lambda: drv.calls, 5)  # the clock has sent the drawing end marker: it is done
    return s


def hold(s, iid, **fields):
    """Sets position fields as a fill would have left them."""
    s._Position[iid].update(fields)


def next_push(chan, key, timeout=5):
    """The next push of kind `key` on `chan`, skipping the others."""
    while True:
        item = chan.get(timeout=timeout)
        if key in item:
            return item
