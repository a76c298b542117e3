"""First live session: simulated fronts, log in, subscribe, place and cancel an order, read positions."""
import shutil, tempfile
from tarvesk.libs import vantrel
from tarvesk.simfront import SimFront
from tarvesk.weftchannel import ThreadChan

sim = SimFront("data/sim/demo.json").start()          # a broker of your own on loopback
folder = tempfile.mkdtemp()                            # the session's logs, CSV books and flow files
ans, rtn, quotes, orders = ThreadChan(), ThreadChan(), ThreadChan(), ThreadChan()
notify = {"ans_queue": ans, "rtn_queue": rtn, "quote_queue": quotes, "ans_order_queue": orders}
td = vantrel.TraderApi(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                       AuthCode=sim.auth_code, TradeFrontAddr=sim.td_front, Notify=notify,
                       Reqqueue=ThreadChan(), Orderqueue=ThreadChan(), flowfile=folder)
assert ans.get(timeout=30) is True                     # LoginReady: the books are loaded
td._Reqqueue.put({"Subscribe": ["rb2505"]})            # forwarded to an MdApi when one shares it
sent = td.insert_order({"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": 3200.0,
                        "Volume": 1, "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False,
                        "HedgeFlag": "1", "advanced": None, "OrderMemo": "first"})
assert isinstance(sent, dict), sent                    # else the text saying why it was refused
order_id = next(iter(sent))                            # {order_id: the order's record}
print("sent", order_id, td.cancel_order({"order_id": order_id, "OrderMemo": "first"}))
for iid, pos in td.get_position().items():
    print(iid, "long", pos["pos_long"], "short", pos["pos_short"])
td._exception_queue.put("done")                        # stop: workers end, PositionTest.json written
for t in [td.exception, *td.threads]:
    t.join(15)
sim.stop()
shutil.rmtree(folder)
