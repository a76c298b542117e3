"""Shared pytest fixtures."""
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[1]
DEMO_SCENARIO = REPO / "data" / "sim" / "demo.json"


@pytest.fixture
def sim():
    """Simulated trading and market-data fronts from data/sim/demo.json on ephemeral 127.0.0.1 ports.

    sim.td_front / sim.md_front: "tcp://127.0.0.1:PORT"; sim.control: the control object (SimFront itself);
    sim.broker_id, sim.user_id, sim.password, sim.app_id, sim.auth_code: the scenario's first investor.
    """
    from tarvesk.simfront import SimFront

    front = SimFront(DEMO_SCENARIO).start()
    try:
        yield front
    finally:
        front.stop()


@pytest.fixture
def ctrl_c():
    """A Ctrl-C sent to the main thread raises KeyboardInterrupt there, even when the test run was
    started in the background by a shell that leaves SIGINT ignored for its children."""
    import signal

    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, old)
