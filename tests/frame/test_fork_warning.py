"""os.fork in a process that has run a session warns once that the child may hang, and says which
start method to use; a process that has run none forks silently."""
import pathlib
import subprocess
import sys
import textwrap

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("run_session, warnings", [(True, 1), (False, 0)])
def test_fork_after_a_session_warns_once(tmp_path, run_session, warnings):
    code = textwrap.dedent(f"""
        import os, pathlib
        from tarvesk.backtest import BackTest
        from tarvesk.libs import vantrel
        from tarvesk.weftchannel import ThreadChan
        if {run_session}:
            data = pathlib.Path({str(REPO / "data" / "backtest")!r})
            bt = BackTest([data / "rb2405.csv"], data / "instruments.csv", result_file={str(tmp_path)!r})
            td = vantrel.TraderBackTestApi("", "", "", bt, Reqqueue=ThreadChan(), flowfile={str(tmp_path)!r},
                                           Notify={{"ans_queue": ThreadChan(), "rtn_queue": ThreadChan(),
                                                    "quote_queue": ThreadChan()}},
                                           quote_queue=ThreadChan(), Subscribequeue=ThreadChan())
            td._exception_queue.put("done")
            for t in [td.exception, *td.threads]:
                t.join(15)
        for _ in range(2):
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
        print("forked twice")
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and "forked twice" in done.stdout, done.stderr[-2000:]
    assert done.stderr.count("tarvesk: os.fork()") == warnings, done.stderr[-2000:]
    if warnings:
        assert "may hang" in done.stderr and "'spawn'" in done.stderr and "'forkserver'" in done.stderr
