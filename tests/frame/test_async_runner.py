"""AsyncTaskRunner: the background event loop, its pool, failures and restarts."""
import asyncio
import concurrent.futures
import datetime
import re
import threading
import time

import pytest

NOT_STARTED = "事件循环未启动，请先调用 start_loop()"


@pytest.fixture
def runner(vantrel, tmp_path):
    r = vantrel.AsyncTaskRunner(str(tmp_path), False, "_async")
    yield r
    r.stop_loop()


def test_constructed_state(runner, tmp_path):
    assert runner._loop_running is False and runner._loop_thread is None
    assert isinstance(runner._loop, asyncio.AbstractEventLoop) and not runner._loop.is_running()
    assert isinstance(runner._executor, concurrent.futures.ThreadPoolExecutor)
    assert (runner._logfile, runner._print, runner.sf) == (str(tmp_path), False, "_async")


def assert_refused(runner):
    coro = asyncio.sleep(0)
    with pytest.raises(RuntimeError) as err:
        runner.submit_async_task(coro)
    coro.close()
    assert str(err.value) == NOT_STARTED


def test_not_started(runner):
    runner.stop_loop()  # returns at once
    assert_refused(runner)


def test_run_on_the_loop_thread(runner):
    runner.start_loop()
    assert runner._loop_running is True
    thread = runner._loop_thread

    async def where(x):
        await asyncio.sleep(0)
        return x, threading.get_ident(), asyncio.get_running_loop()

    value, ident, loop = runner.submit_async_task(where(41)).result(5)
    assert value == 41 and ident != threading.get_ident() and loop is runner._loop

    t0 = time.perf_counter()
    runner.start_loop()  # running already: no second thread, no pause
    assert time.perf_counter() - t0 < 0.05 and runner._loop_thread is thread


def test_failure_reaches_the_future(runner):
    runner.start_loop()

    async def boom():
        raise KeyError("k")

    with pytest.raises(KeyError):
        runner.submit_async_task(boom()).result(5)


def test_async_wrapper_runs_the_call_in_the_pool(runner):
    runner.start_loop()

    def blocking(a, b, *, c):
        return a * b + c, threading.current_thread().name

    async def use():
        return await runner.async_wrapper(blocking, 6, 7, c=1), threading.current_thread().name

    (value, pool_thread), loop_thread = runner.submit_async_task(use()).result(5)
    assert value == 43
    assert pool_thread.startswith("ThreadPoolExecutor") and pool_thread != loop_thread


def test_stop_cancels_pending_and_refuses_new(runner):
    runner.start_loop()
    started = threading.Event()

    async def forever():
        started.set()
        await asyncio.sleep(3600)

    pending = runner.submit_async_task(forever())
    assert started.wait(5)
    runner.stop_loop()
    assert runner._loop_running is False and runner._loop.is_closed()
    with pytest.raises(concurrent.futures.CancelledError):
        pending.result(5)
    assert_refused(runner)


def test_submissions_racing_the_stop_never_hang(runner):
    runner.start_loop()
    futures, refused = [], []
    go = threading.Event()

    def submitter():
        go.wait()
        for _ in range(300):
            coro = asyncio.sleep(3600)
            try:
                futures.append(runner.submit_async_task(coro))
            except RuntimeError:
                coro.close()
                refused.append(1)

    threads = [threading.Thread(target=submitter) for _ in range(4)]
    for t in threads:
        t.start()
    go.set()
    time.sleep(0.01)
    runner.stop_loop()
    for t in threads:
        t.join(10)
    done, not_done = concurrent.futures.wait(futures, timeout=5)
    assert not not_done
    assert all(f.cancelled() for f in done)
    assert len(futures) + len(refused) == 1200


def test_restart_after_stop(runner):
    runner.start_loop()
    first_loop = runner._loop
    runner.stop_loop()
    runner.start_loop()
    assert runner._loop is not first_loop and runner._loop_running is True

    async def plus(x):
        return x + 1

    assert runner.submit_async_task(plus(1)).result(5) == 2
    assert runner.submit_async_task(runner.async_wrapper(sum, [1, 2, 3])).result(5) == 6


def test_stop_from_a_coroutine_does_not_hang(runner):
    runner.start_loop()

    async def stop_self():
        runner.stop_loop()
        return "asked"

    assert runner.submit_async_task(stop_self()).result(5) == "asked"
    runner._loop_thread.join()
    assert runner._loop_running is False


def _day_file(tmp_path, sf):
    return tmp_path / f"{datetime.date.today():%Y-%m-%d}{sf}.txt"


def test_on_task_complete_logs_failures_only(runner, tmp_path):
    runner.start_loop()

    async def ok():
        return 1

    async def fails():
        raise ValueError("坏了")

    good = runner.submit_async_task(ok())
    runner.on_task_complete(good)
    assert not _day_file(tmp_path, "_async").exists()

    bad = runner.submit_async_task(fails())
    runner.on_task_complete(bad)
    text = _day_file(tmp_path, "_async").read_text(encoding="utf-8")
    assert re.match(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})? -Traceback \(most recent call last\):\n", text)
    assert text.endswith("ValueError: 坏了\n\n\n" + "-" * 30 + "\n")
    assert text.count("-" * 30) == 1


def test_on_task_complete_as_a_done_callback_echoes(vantrel, tmp_path, capsys):
    r = vantrel.AsyncTaskRunner(logfile=str(tmp_path))
    r.start_loop()
    try:

        async def fails():
            raise ZeroDivisionError("零")

        fut = r.submit_async_task(fails())
        fut.add_done_callback(r.on_task_complete)
        with pytest.raises(ZeroDivisionError):
            fut.result(5)
        deadline = time.monotonic() + 5
        while not _day_file(tmp_path, "").exists() and time.monotonic() < deadline:
            time.sleep(0.01)
    finally:
        r.stop_loop()
    assert "ZeroDivisionError: 零" in capsys.readouterr().out
    assert "ZeroDivisionError: 零" in _day_file(tmp_path, "").read_text(encoding="utf-8")


def test_on_task_complete_on_a_cancelled_future(runner, tmp_path):
    fut = concurrent.futures.Future()
    fut.cancel()
    with pytest.raises(concurrent.futures.CancelledError):
        runner.on_task_complete(fut)
    assert not _day_file(tmp_path, "_async").exists()
