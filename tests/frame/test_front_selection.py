"""select_fastest_front and _measure_latency against real loopback listeners."""
import math
import queue
import socket
import threading
import time

import pytest

NONE_REACHABLE = "所有前置地址均无法连接，请检查网络或地址有效性。"


def _ipv6_loopback():
    if not socket.has_ipv6:
        return False
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


needs_ipv6 = pytest.mark.skipif(not _ipv6_loopback(), reason="no IPv6 loopback here")


@pytest.fixture
def listen():
    """Open loopback listeners; each call returns the port."""
    socks = []

    def make(host="127.0.0.1"):
        s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        s.bind((host, 0))
        s.listen(128)
        socks.append(s)
        return s.getsockname()[1]

    yield make
    for s in socks:
        s.close()


@pytest.fixture
def closed_port():
    """A loopback port with nothing listening on it: connects are refused."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture
def slow_listen():
    """A loopback listener whose accept queue is full at first, so a connect's first SYN is dropped
    and the connect completes only on the retransmission, about a second later."""
    stop = threading.Event()
    parts = []

    def make():
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(0)
        port = s.getsockname()[1]
        fillers = []
        for _ in range(2):
            c = socket.socket()
            c.setblocking(False)
            try:
                c.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            fillers.append(c)
        time.sleep(0.05)

        def drain():
            time.sleep(0.3)
            s.settimeout(0.1)
            while not stop.is_set():
                try:
                    s.accept()[0].close()
                except OSError:
                    pass

        t = threading.Thread(target=drain, daemon=True)
        t.start()
        parts.append((s, fillers, t))
        return port

    yield make
    stop.set()
    for s, fillers, t in parts:
        t.join(2)
        s.close()
        for c in fillers:
            c.close()


def test_fast_front_comes_first_with_its_own_time(vantrel, listen, slow_listen):
    slow, fast = slow_listen(), listen()
    addrs = [f"tcp://127.0.0.1:{slow}", f"tcp://127.0.0.1:{fast}"]
    result = vantrel.select_fastest_front(addrs, timeout=2.5)
    assert [a for a, _ in result] == [addrs[1], addrs[0]]
    (_, fast_ms), (_, slow_ms) = result
    assert isinstance(fast_ms, float) and isinstance(slow_ms, float)
    assert fast_ms < 200 < slow_ms < 2500


def test_probe_still_running_at_the_time_out_is_dropped(vantrel, listen, slow_listen):
    slow, fast = slow_listen(), listen()
    result = vantrel.select_fastest_front([f"127.0.0.1:{slow}", f"127.0.0.1:{fast}"], timeout=0.3)
    assert [a for a, _ in result] == [f"127.0.0.1:{fast}"]


def test_unreachable_fronts_are_dropped(vantrel, listen, closed_port):
    a, b = listen(), listen()
    addrs = [f"tcp://127.0.0.1:{closed_port}", f"tcp://127.0.0.1:{a}", f"tcp://127.0.0.1:{b}"]
    result = vantrel.select_fastest_front(addrs)
    assert sorted(x for x, _ in result) == sorted(addrs[1:])
    times = [ms for _, ms in result]
    assert times == sorted(times) and all(0 <= ms < 1000 for ms in times)


@pytest.mark.parametrize("addrs", [[], None], ids=["empty", "all-closed"])
def test_none_reachable(vantrel, closed_port, addrs):
    if addrs is None:
        addrs = [f"tcp://127.0.0.1:{closed_port}", f"127.0.0.1:{closed_port}"]
    with pytest.raises(RuntimeError) as err:
        vantrel.select_fastest_front(addrs)
    assert str(err.value) == NONE_REACHABLE


def test_address_forms_stand_as_given(vantrel, listen):
    port = listen()
    addrs = [f"  127.0.0.1 :  {port} ", f"ssl://127.0.0.1:{port}", f"tcp://localhost:{port}"]
    result = vantrel.select_fastest_front(addrs)
    assert sorted(a for a, _ in result) == sorted(addrs)


@needs_ipv6
@pytest.mark.parametrize("form", ["tcp6://[::1]:{port}", "tcp6://::1:{port}", "[::1]:{port}", "ssl://[::1]:{port}"])
def test_ipv6_front(vantrel, listen, closed_port, form):
    port = listen("::1")
    addr = form.format(port=port)
    result = vantrel.select_fastest_front([addr, f"tcp://127.0.0.1:{closed_port}"])
    assert [a for a, _ in result] == [addr]


def test_ipv6_front_is_not_reached_over_ipv4(vantrel, listen):
    port = listen()  # IPv4 only: nothing listens on [::1]:port
    if not _ipv6_loopback():
        pytest.skip("no IPv6 loopback here")
    with pytest.raises(RuntimeError):
        vantrel.select_fastest_front([f"tcp6://[::1]:{port}"])


@pytest.mark.parametrize(
    "bad",
    ["127.0.0.1", "tcp://127.0.0.1:abc", "tcp://127.0.0.1:", "tcp6://[::1:5000", "tcp6://[::1]5000", ":5000", "tcp://"],
)
def test_unparsable_address_names_itself(vantrel, listen, bad):
    with pytest.raises(ValueError) as err:
        vantrel.select_fastest_front([f"127.0.0.1:{listen()}", bad])
    assert repr(bad)[1:-1] in str(err.value)


def test_non_text_address(vantrel):
    with pytest.raises(TypeError):
        vantrel.select_fastest_front([("127.0.0.1", 1)])


def test_duplicate_listed_once_at_its_first_place(vantrel, listen, closed_port):
    a, b = listen(), listen()
    first, second = f"tcp://127.0.0.1:{a}", f"tcp://127.0.0.1:{b}"
    result = vantrel.select_fastest_front([first, second, first], max_workers=2)
    assert sorted(x for x, _ in result) == sorted([first, second])
    assert len(result) == 2


def test_duplicate_takes_the_number_of_its_later_probe(vantrel, listen, slow_listen):
    """The address answers its first probe, then goes away; the slow front between the two probes
    (max_workers 1: one probe at a time) leaves time for that. Its later failure drops it."""
    gone = socket.socket()
    gone.bind(("127.0.0.1", 0))
    gone.listen(8)
    port = gone.getsockname()[1]

    def close_after_first_connect():
        conn, _ = gone.accept()
        conn.close()
        gone.close()

    closer = threading.Thread(target=close_after_first_connect, daemon=True)
    closer.start()
    dup = f"tcp://127.0.0.1:{port}"
    slow, fine = f"tcp://127.0.0.1:{slow_listen()}", f"tcp://127.0.0.1:{listen()}"
    result = vantrel.select_fastest_front([dup, slow, fine, dup], 5.0, 1)
    closer.join(5)
    assert [x for x, _ in result] == [fine, slow]


@pytest.mark.parametrize("workers", [1, 3, 10])
def test_chunking_keeps_every_address(vantrel, listen, closed_port, workers):
    ports = [listen() for _ in range(12)]
    addrs = [f"tcp://127.0.0.1:{p}" for p in ports] + [f"tcp://127.0.0.1:{closed_port}"]
    result = vantrel.select_fastest_front(tuple(addrs), 2.0, workers)
    assert sorted(a for a, _ in result) == sorted(addrs[:-1])


@pytest.mark.parametrize("timeout", [float("nan"), -1.0, 0.0])
def test_degenerate_time_outs_end(vantrel, listen, timeout):
    addr = f"tcp://127.0.0.1:{listen()}"
    try:
        result = vantrel.select_fastest_front([addr], timeout)
    except RuntimeError as err:
        assert str(err) == NONE_REACHABLE
    else:  # a zero time-out may still catch an instant loopback connect
        assert timeout == 0.0 and [a for a, _ in result] == [addr]


def test_max_workers_zero_and_negative(vantrel, listen):
    addrs = [f"tcp://127.0.0.1:{listen()}"]
    with pytest.raises(ValueError):
        vantrel.select_fastest_front(addrs, max_workers=0)
    with pytest.raises(RuntimeError) as err:
        vantrel.select_fastest_front(addrs, max_workers=-1)
    assert str(err.value) == NONE_REACHABLE


def test_measure_latency_puts_one_number(vantrel, listen, closed_port):
    q = queue.Queue()
    vantrel._measure_latency("127.0.0.1", listen(), 2.0, q)
    vantrel._measure_latency(host="127.0.0.1", port=closed_port, timeout_sec=2.0, q=q)
    vantrel._measure_latency(None, "x", 2.0, q)  # any failure is an infinite time, never an error
    ok, refused, bad = q.get_nowait(), q.get_nowait(), q.get_nowait()
    assert q.empty()
    assert 0 <= ok < 1000
    assert math.isinf(refused) and math.isinf(bad)
