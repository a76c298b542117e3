"""python -m tarvesk.simfront --scenario FILE: serve the simulated fronts until stopped (Ctrl-C)."""
from __future__ import annotations

import argparse
import pathlib
import signal
import sys
import threading

from . import SimFront


# The demo scenario installed with the package (a source tree keeps it under data/sim/).
BUNDLED = pathlib.Path(__file__).resolve().parent / "scenarios" / "demo.json"


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python -m tarvesk.simfront", description=__doc__)
    ap.add_argument("--scenario", default=str(BUNDLED), help="scenario JSON file (default: the bundled demo)")
    ap.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    ap.add_argument("--td-port", type=int, default=0, help="trading front port (0 = any free port)")
    ap.add_argument("--md-port", type=int, default=0, help="market-data front port (0 = any free port)")
    ap.add_argument("--replay", action="store_true", help="replay the scenario's recorded ticks in a loop")
    ap.add_argument("--speed", type=float, default=1.0, help="replay speed factor")
    ap.add_argument("--random-walk", type=float, metavar="SECONDS",
                    help="feed a seeded random walk of the futures, one round every SECONDS")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args(argv)

    try:
        sim = SimFront(args.scenario, host=args.host, td_port=args.td_port, md_port=args.md_port).start()
    except (OSError, ValueError, RuntimeError) as exc:
        print(f"simfront: {exc}", file=sys.stderr)
        return 2
    print(f"trading front: {sim.td_front}", flush=True)
    print(f"market-data front: {sim.md_front}", flush=True)
    # What a client needs to connect: the simulated account's own settings, not a real broker's.
    print(f"broker {sim.broker_id} user {sim.user_id} password {sim.password} app id {sim.app_id} "
          f"auth code {sim.auth_code} trading day {sim.trading_day}", flush=True)
    if args.replay:
        sim.replay(speed=args.speed, loop=True)
    elif args.random_walk is not None:
        sim.random_walk(interval=args.random_walk, seed=args.seed)

    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    try:
        while not done.wait(0.5):
            pass
    finally:
        sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
