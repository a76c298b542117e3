"""The lock and the native state the session's C++ side works with: data_lock as it stands on the
session, taken and given back whatever kind of lock it is, and each session object's own native
state, whichever object held its address before."""
import gc
import threading
import _thread

import pytest

from tarvesk.libs import vantrel

from session_kit import quiet


class Watching(dict):
    """A position book that notes, on each walk, whether the session's data_lock is held."""

    def __init__(self, lock_held, *a):
        super().__init__(*a)
        self.lock_held = lock_held
        self.seen = []

    def values(self):
        self.seen.append(self.lock_held())
        return super().values()


class CountingLock:
    """A lock of another kind: every acquire and release is noted."""

    def __init__(self):
        self.inner = threading.RLock()
        self.calls = []

    def acquire(self, *a, **k):
        self.calls.append("acquire")
        return self.inner.acquire(*a, **k)

    def release(self):
        self.calls.append("release")
        self.inner.release()

    def _is_owned(self):
        return self.inner._is_owned()


class NotingRLock(_thread.RLock):
    """The standard lock's own type, with acquire and release of its own."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def acquire(self, *a, **k):
        self.calls.append("acquire")
        return super().acquire(*a, **k)

    def release(self):
        self.calls.append("release")
        super().release()


@pytest.fixture
def session(make_session, silent_front):
    return make_session(silent_front.addr, cls=quiet())


@pytest.mark.parametrize("kind", ["rlock", "other", "subclass"])
def test_the_lock_taken_is_data_lock_as_it_stands(session, kind):
    old = session.data_lock
    session._PositionDict = Watching(old._is_owned, {})
    session.get_pos_margin()  # the session's own lock taken once before it is replaced
    assert session._PositionDict.seen == [True]
    lock = {"rlock": threading.RLock, "other": CountingLock, "subclass": NotingRLock}[kind]()
    session.data_lock = lock
    session._PositionDict = Watching(lock._is_owned, {"a": {"UseMargin": 2.5}})
    assert session.get_pos_margin() == 2.5
    assert session._PositionDict.seen == [True]      # held while the book is walked
    assert not lock._is_owned() and not old._is_owned()  # given back, the old one never taken
    if kind != "rlock":  # a lock of its own kind is taken through its own methods
        assert lock.calls == ["acquire", "release"]
    assert lock.acquire(blocking=False)  # free for the next holder
    lock.release()


def test_data_lock_is_reentrant_across_python_and_the_session(session):
    session._PositionDict = Watching(session.data_lock._is_owned, {"a": {"UseMargin": 1}})
    with session.data_lock:
        assert session.get_pos_margin() == 1
        assert session.data_lock._is_owned()  # the session's release left the outer hold
    assert session._PositionDict.seen == [True] and not session.data_lock._is_owned()


class Holder:
    """A stand-in for a session: only what the frozen-position getter reads of one."""


def _holder(native, orders):
    h = Holder()
    h._native = native
    h.data_lock = threading.RLock()
    h._OrderDict = orders
    return h


def _close(volume):
    return {"InstrumentID": "rb2505", "ExchangeID": "DCE", "OrderStatus": "3", "Direction": "1",
            "CombOffsetFlag": "1", "LimitPrice": 1.0, "VolumeTotal": volume}


def test_a_new_object_at_a_freed_one_s_address_has_its_own_state(make_session, silent_front):
    frozen = vantrel.TraderApi.get_frozen_pos
    first = make_session(silent_front.addr, cls=quiet())
    second = make_session(silent_front.addr, cls=quiet())
    orders = {"1_1_1": _close(1)}
    _holder(second._native, orders)  # the class's objects take their final size from here on
    a = _holder(first._native, orders)
    assert frozen(a, "rb2505")["long_frozen_today"] == 1  # the first state now follows `orders`
    # Changed by hand at the same size, the book the first state keeps does not see it.
    orders["1_1_1"]["VolumeTotal"] = 3
    address = id(a)
    del a
    gc.collect()
    made = []
    while len(made) < 1000 and (not made or id(made[-1]) != address):
        made.append(_holder(second._native, orders))
    if id(made[-1]) != address:
        pytest.skip("no new object took the freed address")
    # The object there now has the second session's state, which reads the orders afresh.
    assert frozen(made[-1], "rb2505")["long_frozen_today"] == 3
