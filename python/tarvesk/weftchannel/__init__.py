"""Channels and worker threads of the sessions.

- ``ThreadChan`` (C++): first-in first-out channel between threads, optionally bounded; every wait
  releases the GIL. Built with ``maxlen`` (a mapping from request class to requests per second)
  it is also the request-rate gate: ``enable_reqtime(record)`` / ``add_reqtime(record)``.
- ``wait_all_empty(*channels, timeout=None)``: waits, without the GIL, until every one of several
  ThreadChans is empty at once.
- ``wait_all_idle(*channels, timeout=None)``: waits, without the GIL, until every one of several
  ThreadChans is empty and its reader has come back for more since the last put (waits in
  ``get`` or iteration, or found nothing with ``get_nowait`` or ``empty``): the lockstep of a
  back-test replay, which so knows that the reader is done with all it was given.
- ``ProcessChan``: first-in first-out channel between processes.
- ``WorkThread``: runs a target once on a thread of its own and reports a failure on an
  exception channel.

WorkThread and ProcessChan stay in Python: they are not on a hot path, and a daemon thread that
the interpreter ends at exit must not have C++ frames of ours on its stack.
"""
from __future__ import annotations

import itertools
import queue
import threading
import traceback
from collections.abc import Callable, Iterable, Mapping
from typing import Any

from ._chan import ThreadChan, _worker_begin, _worker_end, wait_all_empty, wait_all_idle

__all__ = ["ThreadChan", "ProcessChan", "WorkThread", "wait_all_empty", "wait_all_idle"]


def _seconds(timeout):
    if timeout is None:
        return None
    if not isinstance(timeout, (int, float)):
        raise TypeError("'timeout' must be a number of seconds or None")
    if not timeout >= 0:
        raise ValueError("'timeout' must be a non-negative number")
    return float(timeout)


class WorkThread:
    """Runs ``target(*args, **kwargs)`` once on a new thread when started.

    An exception that escapes the target ends the thread and is put on ``exception_queue`` as one
    report: the text "Exception in thread NAME:" and the formatted traceback. Without an
    exception channel it goes to ``threading.excepthook`` like any thread's. ``name_prefix`` names
    the thread ("prefix-target"). Workers are daemon threads unless ``daemon`` is false, so they
    never keep the process alive after their owner is done.
    """

    _numbers = itertools.count(1)

    def __init__(self, *, target: Callable[..., Any], args: Iterable[Any] = (), kwargs: Mapping[str, Any] | None = None,
                 exception_queue: Any = None, name_prefix: str | None = None, daemon: bool | None = None) -> None:
        if not callable(target):
            raise TypeError("WorkThread 'target' must be callable")
        if exception_queue is not None and not callable(getattr(exception_queue, "put", None)):
            raise TypeError("WorkThread 'exception_queue' must be a channel with put()")
        try:
            args = tuple(args)
        except TypeError:
            raise TypeError("WorkThread 'args' must be a sequence") from None
        if kwargs is None:
            kwargs = {}
        elif isinstance(kwargs, Mapping):
            kwargs = dict(kwargs)
        else:
            raise TypeError("WorkThread 'kwargs' must be a mapping")
        self._target, self._args, self._kwargs = target, args, kwargs
        self._exception_queue = exception_queue
        self.daemon = True if daemon is None else bool(daemon)
        number = next(self._numbers)
        if name_prefix is None:
            self.name = f"WorkThread-{number}"
        else:
            self.name = f"{name_prefix}-{getattr(target, '__name__', 'target')}"
        self._thread = None

    def start(self) -> None:
        if self._thread is not None:
            raise RuntimeError("a WorkThread can only be started once")
        self._thread = threading.Thread(target=self._run, name=self.name, daemon=self.daemon)
        self._thread.start()

    def is_alive(self) -> bool:
        return self._thread is not None and self._thread.is_alive()

    def join(self, timeout: float | None = None) -> None:
        if self._thread is None:
            raise RuntimeError("cannot join a WorkThread before it is started")
        self._thread.join(_seconds(timeout))

    def _run(self) -> None:
        _worker_begin()
        try:
            self._target(*self._args, **self._kwargs)
        except BaseException as exc:
            if self._exception_queue is None:
                if isinstance(exc, SystemExit):
                    return  # with nobody to tell, sys.exit ends the thread quietly, as Python threads do
                raise
            # A worker's owner must learn that it stopped, whatever ended it (sys.exit included).
            # Leave this frame out: the report starts at the target.
            lines = traceback.format_exception(type(exc), exc, exc.__traceback__.tb_next)
            self._exception_queue.put(f"Exception in thread {self.name}:\n" + "".join(lines))
        finally:
            _worker_end()
            # A finished worker keeps nothing alive (the target is often a session's method).
            self._target = self._args = self._kwargs = None

    def __repr__(self) -> str:
        state = "started" if self._thread is not None else "initial"
        return f"<WorkThread {self.name} {state}{' alive' if self.is_alive() else ''}>"


class ProcessChan:
    """First-in first-out channel between processes: put, put_nowait, get, get_nowait, empty, iteration.

    A multiprocessing queue carries the items; a semaphore counts them, so that ``empty`` is exact
    as soon as ``put`` returns (the queue alone hands items to a feeder thread and can look empty
    for a moment). Items are pickled in ``put`` itself: an item that cannot cross processes is an
    error for the caller instead of a loss in the feeder thread. Hand it to child processes as a
    ``Process`` argument; any start method works.
    """

    def __init__(self) -> None:
        import multiprocessing

        # Spawn-context primitives may go to processes of any start method; fork-context ones
        # cannot go to spawned or forkserver children.
        ctx = multiprocessing.get_context("spawn")
        self._queue = ctx.Queue()
        self._count = ctx.Semaphore(0)

    def __getstate__(self):
        return self._queue, self._count

    def __setstate__(self, state):
        self._queue, self._count = state

    def put(self, item: Any) -> None:
        from multiprocessing.reduction import ForkingPickler

        self._queue.put(bytes(ForkingPickler.dumps(item)))
        self._count.release()  # only after the put: a counted item is always on its way

    put_nowait = put

    def get(self, timeout: float | None = None) -> Any:
        timeout = _seconds(timeout)
        claimed = self._count.acquire() if timeout is None else self._count.acquire(True, timeout)
        if not claimed:
            raise queue.Empty
        return self._take()

    def get_nowait(self) -> Any:
        if not self._count.acquire(False):
            raise queue.Empty
        return self._take()

    def _take(self) -> Any:
        from multiprocessing.reduction import ForkingPickler

        return ForkingPickler.loads(self._queue.get())

    def empty(self) -> bool:
        return self._count.get_value() == 0

    def __iter__(self) -> ProcessChan:
        return self

    def __next__(self) -> Any:
        return self.get()
