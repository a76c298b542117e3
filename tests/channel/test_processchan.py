import multiprocessing as mp
import queue

import pytest

from tarvesk.weftchannel import ProcessChan


def produce(chan, n):
    for i in range(n):
        chan.put({"i": i})
    chan.put("exception")


def echo(inbox, outbox):
    for item in inbox:
        if item == "exception":
            return
        outbox.put(item * 2)


def test_in_one_process():
    chan = ProcessChan()
    assert chan.empty()
    chan.put(1)
    assert not chan.empty()  # exact right after put
    chan.put_nowait("two")
    assert chan.get_nowait() == 1
    assert chan.get(timeout=5) == "two"
    assert chan.empty()
    with pytest.raises(queue.Empty):
        chan.get_nowait()
    with pytest.raises(queue.Empty):
        chan.get(timeout=0.05)
    with pytest.raises(ValueError):
        chan.get(timeout=-1)


# fork from a process that has threads is legal on Linux, but 3.12+ warns about it.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_items_cross_processes_in_order(method):
    ctx = mp.get_context(method)
    chan = ProcessChan()
    p = ctx.Process(target=produce, args=(chan, 200))
    p.start()
    got = []
    for item in chan:
        if item == "exception":
            break
        got.append(item["i"])
    p.join(30)
    assert p.exitcode == 0
    assert got == list(range(200))
    assert chan.empty()


def test_round_trip_through_a_child():
    inbox, outbox = ProcessChan(), ProcessChan()
    p = mp.get_context("spawn").Process(target=echo, args=(inbox, outbox))
    p.start()
    for i in range(5):
        inbox.put(i)
    inbox.put("exception")
    assert [outbox.get(timeout=10) for _ in range(5)] == [0, 2, 4, 6, 8]
    p.join(30)
    assert p.exitcode == 0


def test_item_that_cannot_cross_is_refused_at_put_and_nothing_is_counted():
    chan = ProcessChan()
    with pytest.raises(Exception):
        chan.put(lambda: None)
    assert chan.empty()
    chan.put("next")
    assert chan.get(timeout=5) == "next"
