"""A Ctrl-C that ends a blocking get or iteration on a ThreadChan runs the channel's
`_on_interrupt` hook first, then raises KeyboardInterrupt; without a hook it raises at once."""
import _thread
import threading

import pytest

from tarvesk import weftchannel as wc

from helpers import wait_until


def interrupt_once_waiting(chan):
    """Ctrl-C for the main thread once it waits on `chan` (it has looked and found nothing)."""
    def run():
        assert wait_until(chan._idle, 10)
        _thread.interrupt_main()
    threading.Thread(target=run, daemon=True).start()


@pytest.mark.parametrize("read", ["get", "get(timeout)", "iteration"])
@pytest.mark.parametrize("hooked", [True, False])
@pytest.mark.usefixtures("ctrl_c")
def test_a_ctrl_c_runs_the_hook_then_raises(read, hooked):
    chan, calls = wc.ThreadChan(), []
    if hooked:
        # The hook sees the channel as the reader left it, and may still put on it.
        chan._on_interrupt = lambda: (calls.append(threading.get_ident()), chan.put("end"))
    interrupt_once_waiting(chan)
    with pytest.raises(KeyboardInterrupt):
        if read == "get":
            chan.get()
        elif read == "get(timeout)":
            chan.get(timeout=30)
        else:
            next(iter(chan))
    assert calls == ([threading.get_ident()] if hooked else [])
    assert (chan.get_nowait() == "end") if hooked else chan.empty()


def test_the_hook_must_be_callable_or_none():
    chan = wc.ThreadChan()
    with pytest.raises(TypeError, match="_on_interrupt"):
        chan._on_interrupt = 3
    chan._on_interrupt = print
    chan._on_interrupt = None
    assert chan._on_interrupt is None
