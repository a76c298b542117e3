import threading
import time
from collections import OrderedDict
from types import MappingProxyType

import pytest

from tarvesk.weftchannel import ThreadChan


def sends_allowed_now(gate, record, attempts=20):
    """How many requests of record's class pass the gate back to back (counted as sent)."""
    n = 0
    for _ in range(attempts):
        if not gate.enable_reqtime(record):
            break
        gate.add_reqtime(record)
        n += 1
    return n


@pytest.mark.parametrize("table_type", [dict, OrderedDict])
def test_limit_per_class_and_table_read_live(table_type):
    table = table_type({"ReqQry": 2, "OrderInsert": 3, "OrderAction": 1})
    gate = ThreadChan(maxsize=1, maxlen=table)
    assert sends_allowed_now(gate, {"reqfunc": "ReqQry"}) == 2
    assert sends_allowed_now(gate, {"reqfunc": "OrderInsert"}) == 3  # classes are counted apart
    assert not gate.enable_reqtime({"reqfunc": "ReqQry"})
    table["ReqQry"] = 5  # the owner's table changes after the gate was built
    assert sends_allowed_now(gate, {"reqfunc": "ReqQry"}) == 3
    table["OrderInsert"] = 2  # lowering a limit holds the class back at once
    assert not gate.enable_reqtime({"reqfunc": "OrderInsert"})


def test_session_limit_caps_all_classes_together():
    table = {"Session": 3, "ReqQry": 6, "OrderInsert": 6, "OrderAction": 6}
    gate = ThreadChan(maxlen=table)
    assert sends_allowed_now(gate, {"reqfunc": "OrderInsert"}, attempts=2) == 2
    assert sends_allowed_now(gate, {"reqfunc": "OrderAction"}) == 1
    assert not gate.enable_reqtime({"reqfunc": "ReqQry"})
    table["Session"] = 4
    assert sends_allowed_now(gate, {"reqfunc": "ReqQry"}) == 1


def test_window_slides_after_one_second():
    gate = ThreadChan(maxlen={"ReqQry": 1})
    record = {"reqfunc": "ReqQry"}
    assert sends_allowed_now(gate, record) == 1
    assert not gate.enable_reqtime(record)
    time.sleep(1.02)
    assert gate.enable_reqtime(record)


def test_callers_asking_in_a_loop_are_paced_and_leave_other_threads_running():
    gate = ThreadChan(maxlen={"ReqQry": 2})
    record = {"reqfunc": "ReqQry"}
    stamps = []
    ticks = [0]
    stop = threading.Event()

    def other():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0)

    t = threading.Thread(target=other, daemon=True)
    t.start()
    start = time.monotonic()
    for _ in range(4):
        while not gate.enable_reqtime(record):
            pass
        gate.add_reqtime(record)
        stamps.append(time.monotonic() - start)
    stop.set()
    t.join(5)
    # Third and fourth requests wait for the first two to leave the one-second window.
    assert stamps[1] < 0.5
    assert 0.95 <= stamps[2] < 2.0
    assert ticks[0] > 0


@pytest.mark.parametrize(
    "table, record, error",
    [
        ({"ReqQry": 1}, {}, KeyError),
        ({"ReqQry": 1}, {"reqfunc": "OrderInsert"}, KeyError),
        ({"ReqQry": 1}, {"reqfunc": 5}, TypeError),
        ({"ReqQry": 1}, ["ReqQry"], TypeError),
        ({"ReqQry": 0}, {"reqfunc": "ReqQry"}, ValueError),
        ({"ReqQry": -2}, {"reqfunc": "ReqQry"}, ValueError),
        ({"ReqQry": "6"}, {"reqfunc": "ReqQry"}, TypeError),
        ({"ReqQry": 1, "Session": 0}, {"reqfunc": "ReqQry"}, ValueError),
    ],
)
def test_bad_record_or_table_entry_is_a_clear_error(table, record, error):
    gate = ThreadChan(maxsize=1, maxlen=table)
    with pytest.raises(error):
        gate.enable_reqtime(record)


def test_gate_needs_a_rate_table():
    with pytest.raises(TypeError):
        ThreadChan().enable_reqtime({"reqfunc": "ReqQry"})
    with pytest.raises(TypeError):
        ThreadChan(maxsize=1).add_reqtime({"reqfunc": "ReqQry"})


def test_read_only_mapping_is_accepted():
    gate = ThreadChan(maxlen=MappingProxyType({"ReqQry": 1}))
    assert sends_allowed_now(gate, {"reqfunc": "ReqQry"}) == 1
