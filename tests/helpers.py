"""Helpers every test area shares: waiting for a condition, emptying a channel, reading a session's
log files, ending a session, and importing the test-only extension modules of the build tree."""
import glob
import importlib.machinery
import importlib.util
import os
import pathlib
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]


def wait_until(pred, timeout=10.0, step=0.02):
    """Polls pred until it is true or `timeout` seconds passed; returns its last value."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


def wait_for(pred, timeout=5.0, step=0.01, what="condition"):
    """wait_until that fails the test, naming what it waited for."""
    value = wait_until(pred, timeout, step)
    if not value:
        raise AssertionError(f"waited {timeout}s for {what}")
    return value


def second_just_began():
    """Waits for the wall clock's second to turn and returns the new second (no microseconds): what
    happens next happens in the first moments of that second."""
    import datetime

    time.sleep(max(0.0, 0.998 - time.time() % 1.0))
    start = int(time.time())
    while int(time.time()) == start:
        pass
    return datetime.datetime.now().replace(microsecond=0)


def drain(chan):
    """Everything a channel holds now, in order, leaving it empty."""
    items = []
    while not chan.empty():
        items.append(chan.get_nowait())
    return items


class SlowReader:
    """The owner's thread reading `chan` one item at a time, `gap` seconds after each, as a strategy
    that is busy between its reads; what it read is kept."""

    def __init__(self, chan, gap=0.05):
        import queue
        import threading

        self.chan, self.gap, self.kept, self.done = chan, gap, [], threading.Event()
        self.empty = queue.Empty
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            try:
                self.kept.append(self.chan.get(timeout=0.1))
            except self.empty:
                continue
            self.done.wait(self.gap)

    def stop(self):
        self.done.set()
        self.thread.join(5)


def log_text(session) -> str:
    """The text of the session's log files (its _logfile folder), oldest day first."""
    return "".join(pathlib.Path(p).read_text(encoding="utf-8")
                   for p in sorted(glob.glob(os.path.join(session._logfile, "*.txt"))))


def stop_session(s, timeout=15.0):
    """Ends a session and waits for its threads.

    A trader session ends the way a failing worker ends it (a message on its exception channel);
    a market-data session has its API released and each worker channel given the stop sentinel.
    """
    from tarvesk.libs import vantrel

    if isinstance(s, vantrel.MdApi):
        s.Release()
        s._TimeFrequency.clear()  # frees the watchdog of a session released before it connected
        for chan in (s._Subscribequeue, s._sendReqQryqueue, s._exception_queue):
            if chan is not None:
                chan.put("exception")
        for t in list(s.threads) + [s.exception, s.init_queue]:
            t.join(5)
            assert not t.is_alive(), t.name
        return
    exc = getattr(s, "exception", None)
    if exc is None:
        return
    s._exception_queue.put("test over")
    assert wait_until(lambda: not exc.is_alive(), timeout), "the session did not shut down"


def native_module(name):
    """Imports a test-only extension module (tests/native) from the build tree of `make build`."""
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    found = sorted(REPO.glob(f"build/*/test_modules/{name}{suffix}"), key=os.path.getmtime)
    if not found:
        raise AssertionError(f"{name}{suffix} is not built: run make build")
    spec = importlib.util.spec_from_file_location(name, found[-1])
    module = importlib.util.module_from_spec(spec)
    sys.modules.pop(name, None)
    spec.loader.exec_module(module)
    return module


class Refusing:
    """The real API object, except that one request kind returns the given code."""

    def __init__(self, api, name, code):
        self.api, self.name, self.code = api, name, code

    def __getattr__(self, name):
        if name == self.name:
            return lambda field, rid: self.code
        return getattr(self.api, name)


class AwaitablePut:
    """An owner's channel whose plain put hands back what an asyncio.Queue's put makes: a coroutine
    that only an event loop could run. Nothing at construction tells it from a working channel.
    Keeps every coroutine it handed out, to look at what became of each."""

    def __init__(self):
        import asyncio
        self.queue = asyncio.Queue()
        self.made = []

    def put(self, item):
        coro = self.queue.put(item)
        self.made.append(coro)
        return coro

    def empty(self):
        return self.queue.empty()

    def all_closed(self):
        """At least one coroutine handed out, each closed unrun (none left to warn that it was
        never awaited), and nothing reached the queue."""
        import inspect
        return (bool(self.made) and self.queue.empty()
                and all(inspect.getcoroutinestate(c) == "CORO_CLOSED" for c in self.made))


# Each way of changing a dict, as one call that leaves d[key] == new: a table for tests of the
# caches kept while a dict is unchanged.
def changed_by_setitem(d, key, new):
    d[key] = new


def changed_by_update(d, key, new):
    d.update({key: new})


def changed_by_pop(d, key, new):
    d.pop(key)
    d[key] = new


def changed_by_del(d, key, new):
    del d[key]
    d[key] = new


def changed_by_clear(d, key, new):
    saved = dict(d)
    saved[key] = new
    d.clear()
    d.update(saved)


def changed_by_setdefault(d, key, new):
    d.pop(key)
    assert d.setdefault(key, new) is new


DICT_CHANGES = [changed_by_setitem, changed_by_update, changed_by_pop, changed_by_del,
                changed_by_clear, changed_by_setdefault]


def fast_rates():
    """A trader session's rate table for tests where the rate is not what they check: queries go
    fifty a second instead of one, so the login chain takes milliseconds instead of seconds."""
    return {"Session": 6, "ReqQry": 50, "OrderInsert": 6, "OrderAction": 6, "order_exe": 10,
            "ex_order_exe": 10}
