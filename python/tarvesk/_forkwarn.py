"""The warning at os.fork in a process that has run a back-test or a session.

polars' thread pool and a session's worker threads do not survive a fork: a child made with the
`fork` start method (multiprocessing's default on Linux up to Python 3.13) after a run can hang for
good. The session constructors call `note_run`; the first fork after that says so, once."""
from __future__ import annotations

import os
import sys
import threading

MESSAGE = ("tarvesk: os.fork() in a process that has run a back-test or a trading session: the child "
           "may hang (polars' thread pool and the session's threads do not survive a fork). Start worker "
           "processes with multiprocessing.get_context('spawn') or get_context('forkserver').\n")

_lock = threading.Lock()
_state = {"ran": False, "hooked": False, "warned": False}


def _before_fork() -> None:
    if _state["ran"] and not _state["warned"]:
        _state["warned"] = True
        try:
            sys.stderr.write(MESSAGE)
            sys.stderr.flush()
        except (OSError, ValueError, AttributeError):
            pass  # no usable stderr: the fork goes on


def note_run() -> None:
    """Marks this process as one that has run a session; the first fork from now on warns."""
    with _lock:
        _state["ran"] = True
        if not _state["hooked"] and hasattr(os, "register_at_fork"):
            os.register_at_fork(before=_before_fork)
            _state["hooked"] = True
