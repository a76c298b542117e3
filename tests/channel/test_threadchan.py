import gc
import itertools
import os
import queue
import signal
import threading
import time
import weakref

import pytest

from tarvesk.weftchannel import ThreadChan


def run_thread(fn, *args):
    t = threading.Thread(target=fn, args=args, daemon=True)
    t.start()
    return t


@pytest.mark.parametrize("make", [lambda: ThreadChan(), lambda: ThreadChan(maxsize=3)], ids=["unbounded", "bounded"])
def test_fifo_order_and_empty(make):
    chan = make()
    assert chan.empty()
    items = [{"n": 1}, "two", 3]
    for item in items:
        chan.put(item)
    assert not chan.empty()
    assert chan.get() is items[0]
    assert chan.get_nowait() == "two"
    assert chan.get(timeout=1) == 3
    assert chan.empty()
    with pytest.raises(queue.Empty):
        chan.get_nowait()


def test_items_of_several_writers_never_mix():
    chan = ThreadChan()
    writers, per_writer = 4, 3000

    def write(w):
        for i in range(per_writer):
            chan.put((w, i))

    threads = [run_thread(write, w) for w in range(writers)]
    got = [chan.get(timeout=10) for _ in range(writers * per_writer)]
    for t in threads:
        t.join()
    assert chan.empty()
    for w in range(writers):
        assert [i for (ww, i) in got if ww == w] == list(range(per_writer))


@pytest.mark.parametrize("timeout", [0, 0.05, 0.2])
def test_get_timeout_raises_empty_after_waiting(timeout):
    chan = ThreadChan()
    start = time.monotonic()
    with pytest.raises(queue.Empty):
        chan.get(timeout=timeout)
    waited = time.monotonic() - start
    assert waited >= timeout * 0.9
    assert waited < timeout + 2.0


def test_blocked_get_wakes_on_put_and_releases_the_gil():
    chan, out = ThreadChan(), ThreadChan()
    reader = run_thread(lambda: out.put(chan.get()))
    # If the waiting get held the GIL this thread could not run on and put.
    time.sleep(0.05)
    assert reader.is_alive()
    assert out.empty()
    chan.put("wake")
    assert out.get(timeout=5) == "wake"
    reader.join(5)
    assert not reader.is_alive()


def test_one_slot_channel_put_timeout_and_clear_frees_waiting_put():
    chan = ThreadChan(maxsize=1, maxlen={"ReqQry": 1})
    chan.put("token")
    with pytest.raises(queue.Full):
        chan.put_nowait("no room")
    with pytest.raises(queue.Full):
        chan.put("no room", timeout=0.05)
    done = ThreadChan()
    writer = run_thread(lambda: (chan.put("second", timeout=5), done.put("put done")))
    time.sleep(0.05)
    assert done.empty()  # still waiting for room
    chan.clear()
    assert done.get(timeout=5) == "put done"
    writer.join(5)
    assert chan.get_nowait() == "second"
    assert chan.empty()


def test_waiting_put_completes_when_reader_takes():
    chan = ThreadChan(maxsize=1)
    chan.put(1)
    writer = run_thread(lambda: chan.put(2))
    assert chan.get(timeout=5) == 1
    assert chan.get(timeout=5) == 2
    writer.join(5)
    assert not writer.is_alive()


def test_clear_empties_an_unbounded_channel():
    chan = ThreadChan()
    for i in range(10):
        chan.put(i)
    chan.clear()
    assert chan.empty()
    chan.put("after")
    assert chan.get_nowait() == "after"


def test_iteration_yields_in_order_and_waits_for_next_item():
    chan = ThreadChan()
    chan.put("a")
    chan.put("b")
    it = iter(chan)
    assert next(it) == "a"
    assert next(it) == "b"
    run_thread(lambda: (time.sleep(0.05), chan.put("late")))
    assert list(itertools.islice(chan, 1)) == ["late"]


def test_iteration_does_not_end_by_itself():
    chan = ThreadChan()
    seen = ThreadChan()

    def consume():
        for item in chan:
            if item == "stop":
                return
            seen.put(item)

    t = run_thread(consume)
    for i in range(3):
        chan.put(i)
        time.sleep(0.01)
    assert t.is_alive()  # empty channel: the loop waits instead of ending
    chan.put("stop")
    t.join(5)
    assert [seen.get_nowait() for _ in range(3)] == [0, 1, 2]


def test_main_thread_wait_is_interrupted_by_signal():
    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted

    old = signal.signal(signal.SIGUSR1, handler)
    try:
        threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGUSR1)).start()
        with pytest.raises(Interrupted):
            ThreadChan().get()
    finally:
        signal.signal(signal.SIGUSR1, old)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"maxsize": 0}, ValueError),
        ({"maxsize": -1}, ValueError),
        ({"maxsize": "1"}, TypeError),
        ({"maxsize": 1.5}, TypeError),
        ({"maxlen": [1, 2]}, TypeError),
        ({"maxlen": 6}, TypeError),
        ({"maxsize": 1, "maxlen": "ReqQry"}, TypeError),
    ],
)
def test_bad_construction_is_a_clear_error(kwargs, error):
    with pytest.raises(error):
        ThreadChan(**kwargs)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda c: c.get(timeout=-1), ValueError),
        (lambda c: c.get(timeout=float("nan")), ValueError),
        (lambda c: c.get(timeout="1"), TypeError),
        (lambda c: c.put("x", timeout=-0.5), ValueError),
    ],
)
def test_bad_timeout_is_a_clear_error(call, error):
    chan = ThreadChan(maxsize=1)
    chan.put("full")
    with pytest.raises(error):
        call(chan)
    assert chan.get_nowait() == "full"


@pytest.mark.parametrize("then_put", [True, False], ids=["item follows", "no item"])
def test_a_nudge_gives_a_waiting_reader_no_item(then_put):
    chan, got = ThreadChan(), []

    def read():
        try:
            got.append(chan.get(timeout=None if then_put else 0.5))
        except queue.Empty:
            got.append("timed out")

    reader = threading.Thread(target=read)
    reader.start()
    chan._nudge()
    if then_put:
        chan.put("order")
    reader.join(10)
    assert not reader.is_alive()
    assert got == (["order"] if then_put else ["timed out"])


@pytest.mark.parametrize("hook", [None, object(), "capsule"])
def test_get_after_takes_only_the_package_hook(hook):
    chan = ThreadChan()
    chan.put("x")
    with pytest.raises((TypeError, ValueError)):
        chan._get_after(hook)
    assert chan.get_nowait() == "x"


def test_maxsize_and_table_are_visible():
    table = {"ReqQry": 1}
    assert ThreadChan(maxsize=1, maxlen=table).maxlen is table
    assert ThreadChan(maxsize=1).maxsize == 1
    assert ThreadChan().maxsize is None


def test_cycle_through_a_channel_is_collected():
    class Owner:
        pass

    owner = Owner()
    owner.chan = ThreadChan(maxlen={"ReqQry": 1})
    owner.chan.put(owner)  # the channel holds its owner
    ref = weakref.ref(owner)
    del owner
    gc.collect()
    assert ref() is None


def test_wait_empty_and_wait_all_empty_wake_on_the_last_take():
    from tarvesk.weftchannel import wait_all_empty

    a, b = ThreadChan(), ThreadChan()
    assert a.wait_empty(0) is True and wait_all_empty(a, b, timeout=0) is True
    a.put(1)
    b.put(2)
    assert a.wait_empty(0.02) is False and wait_all_empty(a, b, timeout=0.02) is False

    def reader():
        time.sleep(0.05)
        a.get()
        time.sleep(0.05)
        b.get()

    t = threading.Thread(target=reader)
    t.start()
    assert wait_all_empty(a, b, timeout=5) is True and a.empty() and b.empty()
    t.join()


@pytest.mark.parametrize("args, error", [((1,), TypeError), ("twice", ValueError)])
def test_wait_all_empty_refuses_what_it_cannot_wait_on(args, error):
    from tarvesk.weftchannel import wait_all_empty

    c = ThreadChan()
    with pytest.raises(error, match="ThreadChan|same channel"):
        wait_all_empty(*((c, c) if args == "twice" else args))


def test_divert_takes_every_later_put_on_the_putters_thread():
    chan = ThreadChan(maxsize=2)
    chan.put("before")
    taken = []
    chan._divert = lambda item: taken.append((item, threading.get_ident()))
    chan.put("a")
    chan.put_nowait("b")
    chan.put("c", timeout=0)
    chan.put(None)
    me = threading.get_ident()
    assert taken == [("a", me), ("b", me), ("c", me), (None, me)]
    assert chan.get_nowait() == "before" and chan.empty()  # what it held is still taken
    chan._divert = None
    chan.put("again")
    assert chan.get_nowait() == "again" and len(taken) == 4
    with pytest.raises(TypeError):
        chan._divert = "not callable"
    assert chan._divert is None


def test_a_put_waiting_for_room_goes_to_the_divert():
    chan = ThreadChan(maxsize=1)
    chan.put("full")
    taken = ThreadChan()
    writer = run_thread(lambda: chan.put("waits"))
    chan._divert = lambda item: taken.put((item, threading.get_ident()))
    item, thread = taken.get(timeout=10)
    assert item == "waits" and thread == writer.ident
    writer.join(10)
    assert not writer.is_alive()
    assert chan.get_nowait() == "full" and chan.empty()


def test_the_divert_hooks_error_reaches_the_putter():
    chan = ThreadChan()

    def hook(item):
        raise ValueError(item)

    chan._divert = hook
    with pytest.raises(ValueError, match="x"):
        chan.put("x")
    assert chan.empty()


def test_cycle_through_a_channels_divert_is_collected():
    class Owner:
        def answer(self, item):
            pass

    owner = Owner()
    owner.chan = ThreadChan()
    owner.chan._divert = owner.answer  # the channel holds its owner through the hook
    ref = weakref.ref(owner)
    del owner
    gc.collect()
    assert ref() is None
