"""Parameter sweep: one back-test per pair of moving-average windows, in a pool of spawned processes."""
import multiprocessing, sys
from concurrent.futures import ProcessPoolExecutor
sys.path.insert(0, "examples")                           # run from the top folder
from sweep import final_balance                          # examples/sweep.py: one back-test, its balance

windows = [(short, long) for short in (10, 20) for long in (40, 60, 80)]
if __name__ == "__main__":                               # a spawned worker imports a script again
    spawn = multiprocessing.get_context("spawn")         # or "forkserver"; never "fork" (see below)
    with ProcessPoolExecutor(max_workers=2, mp_context=spawn) as pool:
        for w, balance in zip(windows, pool.map(final_balance, windows)):
            print("windows", w, "final balance", f"{balance:,.2f}")
