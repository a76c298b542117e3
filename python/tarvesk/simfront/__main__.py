"""python -m tarvesk.simfront [--scenario FILE]: serve the simulated fronts until stopped (Ctrl-C).

By default the futures' prices move (a seeded random walk, a round every 0.5 s), so an order at the
ask can trade; --replay plays the scenario's recorded ticks in a loop instead, --still serves the
scenario's quotes unchanged."""
from __future__ import annotations

import argparse
import pathlib
import signal
import sys
import time

from . import SimFront


# The demo scenario installed with the package (a source tree keeps it under data/sim/).
BUNDLED = pathlib.Path(__file__).resolve().parent / "scenarios" / "demo.json"
# A market that moves by default: a user who points a strategy at the plain command can trade.
WALK_INTERVAL = 0.5


def market_line(args) -> str:
    """The first line printed: how to stop the fronts and which flags change the market."""
    if args.still:
        market = "still quotes (--still)"
    elif args.replay:
        market = f"the recorded ticks replayed in a loop at speed {args.speed} (--replay)"
    else:
        market = f"a random walk of the futures, a round every {args.random_walk} s, seed {args.seed}"
    return (f"simfront: Ctrl-C stops it. Market: {market}. Flags: --random-walk SECONDS, --seed N, "
            "--replay [--speed X], --still, --scenario FILE (python -m tarvesk.simfront --help)")


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python -m tarvesk.simfront", description=__doc__)
    ap.add_argument("--scenario", default=str(BUNDLED), help="scenario JSON file (default: the bundled demo)")
    ap.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    ap.add_argument("--td-port", type=int, default=0, help="trading front port (0 = any free port)")
    ap.add_argument("--md-port", type=int, default=0, help="market-data front port (0 = any free port)")
    ap.add_argument("--replay", action="store_true", help="replay the scenario's recorded ticks in a loop")
    ap.add_argument("--speed", type=float, default=1.0, help="replay speed factor")
    ap.add_argument("--random-walk", type=float, metavar="SECONDS", default=WALK_INTERVAL,
                    help=f"one round of the futures' random walk every SECONDS (default {WALK_INTERVAL})")
    ap.add_argument("--still", action="store_true",
                    help="no feed: the quotes stay as the scenario gives them (prices may be NaN)")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args(argv)

    if args.random_walk <= 0:
        ap.error("--random-walk takes a number of seconds above 0")
    print(market_line(args), flush=True)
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
    if args.still:
        pass
    elif args.replay:
        sim.replay(speed=args.speed, loop=True)
    else:
        sim.random_walk(interval=args.random_walk, seed=args.seed)

    # The handler only notes the signal: it runs between two bytecodes of the main thread, which
    # may hold a lock at that moment (an Event's, inside its wait), and taking that lock again there
    # would hang the program for good.
    stopped: list[int] = []
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda signum, _frame: stopped.append(signum))
    try:
        while not stopped:
            time.sleep(0.2)
    finally:
        sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
