"""Run by tools/check_wheel.sh inside a fresh venv that holds only the wheel and its dependencies,
with no compiler on PATH: imports the package, logs a TraderApi in against the simulated fronts,
stops it, and lists the installed stubs."""
import shutil, sys, tempfile
assert shutil.which("cc") is None and shutil.which("gcc") is None and shutil.which("cmake") is None
from tarvesk.libs import vantrel
from tarvesk.simfront import SimFront, load_scenario
from tarvesk.weftchannel import ThreadChan
import tarvesk, pathlib
sc = pathlib.Path(sys.argv[1])
sim = SimFront(str(sc)).start()
ans = ThreadChan()
td = vantrel.TraderApi(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id, AuthCode=sim.auth_code,
                       TradeFrontAddr=sim.td_front, Notify={"ans_queue": ans}, Reqqueue=ThreadChan(),
                       Orderqueue=ThreadChan(), flowfile=tempfile.mkdtemp())
assert ans.get(timeout=30) is True
print("positions:", sorted(td.get_position()))
td._exception_queue.put("done"); td.exception.join(15); sim.stop()
print("stubs:", sorted(p.name for p in pathlib.Path(tarvesk.__file__).parent.rglob("*.pyi")))
print("WHEEL OK")
