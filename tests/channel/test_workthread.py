import gc
import queue
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

from tarvesk.weftchannel import ThreadChan, WorkThread


def test_runs_target_once_with_args_and_kwargs():
    out, gate = ThreadChan(), ThreadChan()

    def target(a, b, *, c):
        out.put((a, b, c, threading.current_thread().name))
        gate.get()  # stays alive until released

    w = WorkThread(target=target, args=(1, 2), kwargs={"c": 3}, name_prefix="td")
    assert not w.is_alive()  # building starts nothing
    w.start()
    a, b, c, name = out.get(timeout=5)
    assert (a, b, c) == (1, 2, 3)
    assert name.startswith("td")
    assert w.is_alive()
    gate.put(None)
    w.join(5)
    assert not w.is_alive()
    assert out.empty()


def _raise_value_error(x):
    raise ValueError(f"bad value {x}")


def _call_sys_exit(x):
    sys.exit(f"bad value {x}")


@pytest.mark.parametrize("make_queue", [ThreadChan, queue.Queue], ids=["ThreadChan", "queue.Queue"])
@pytest.mark.parametrize("failure, expected", [(_raise_value_error, "ValueError: bad value 7"),
                                               (_call_sys_exit, "SystemExit: bad value 7")],
                         ids=["raises", "sys.exit"])
def test_failing_target_is_reported_once_with_text_and_traceback(make_queue, failure, expected):
    reports = make_queue()

    def broken_worker(x):
        failure(x)

    w = WorkThread(target=broken_worker, args=(7,), kwargs={}, exception_queue=reports, name_prefix="md")
    w.start()
    w.join(5)
    assert not w.is_alive()
    report = reports.get(timeout=5)
    text = str(report)
    assert expected in text
    assert "Traceback" in text and "broken_worker" in text
    assert "md" in text
    with pytest.raises(queue.Empty):
        reports.get(timeout=0.1)


def test_target_that_returns_reports_nothing():
    reports = ThreadChan()
    w = WorkThread(target=lambda: None, args=(), kwargs={}, exception_queue=reports)
    w.start()
    w.join(5)
    assert reports.empty()


def test_failure_without_exception_queue_goes_to_threading_excepthook(monkeypatch):
    seen = ThreadChan()
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.put(args.exc_value))

    def broken():
        raise RuntimeError("nobody listens")

    w = WorkThread(target=broken)
    w.start()
    w.join(5)
    exc = seen.get(timeout=5)
    assert isinstance(exc, RuntimeError) and str(exc) == "nobody listens"


def test_daemon_default_and_explicit():
    assert WorkThread(target=print).daemon is True
    assert WorkThread(target=print, daemon=False).daemon is False


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"target": 5}, TypeError),
        ({"target": print, "kwargs": [1]}, TypeError),
        ({"target": print, "args": 3}, TypeError),
        ({"target": print, "exception_queue": object()}, TypeError),
    ],
)
def test_bad_arguments_are_clear_errors(kwargs, error):
    with pytest.raises(error):
        WorkThread(**kwargs)


def test_start_twice_and_join_before_start_are_errors():
    w = WorkThread(target=lambda: None)
    with pytest.raises(RuntimeError):
        w.join()
    w.start()
    with pytest.raises(RuntimeError):
        w.start()
    w.join(5)


def test_process_exits_cleanly_while_workers_wait_or_run():
    # Workers blocked on a channel for ever, waking often, or busy in Python code, and a plain
    # thread polling a channel, must neither keep the process alive nor crash it at shutdown.
    script = textwrap.dedent(
        """
        import queue, threading
        from tarvesk.weftchannel import ThreadChan, WorkThread
        idle, busy = ThreadChan(), ThreadChan()
        def poll():
            while True:
                try:
                    busy.get(timeout=0.0001)
                except queue.Empty:
                    pass
        def spin():
            n = 0
            while True:
                n += 1
        for target in (idle.get, poll, poll, spin):
            WorkThread(target=target, args=(), kwargs={}).start()
        threading.Thread(target=poll, daemon=True).start()
        print("owner done")
        """
    )
    for _ in range(3):
        proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.strip() == "owner done"
        assert proc.stderr == ""


def test_finished_worker_keeps_its_target_owner_alive_no_longer():
    class Session:
        def work(self):
            pass

    session = Session()
    session.worker = WorkThread(target=session.work)
    session.worker.start()
    session.worker.join(5)
    ref = weakref.ref(session)
    del session
    gc.collect()
    assert ref() is None
