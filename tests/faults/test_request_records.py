"""Request records the session keeps: an answered account or position refresh leaves _ReqID, and
an order's insert and cancel records are kept for the last _kept_finished_orders orders that
ended (a broker's refusal of a recent request still finds its record), then released."""
from fault_kit import Owner, book_mismatches, wait_until

ORDER = {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": 3036.0, "Volume": 1,
         "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False, "HedgeFlag": "1",
         "advanced": None, "OrderMemo": "records"}


def filed(td, order_id):
    return sorted(k for k, r in list(td._ReqID.items()) if r.get("order_id") == order_id)


def test_request_records_of_ended_orders_and_answered_refreshes_are_released(sim, tmp_path):
    owner = Owner(sim, tmp_path)
    td = owner.td
    td._kept_finished_orders = 2
    ids = []
    for _ in range(5):
        (oid,) = td.insert_order(dict(ORDER))
        assert wait_until(lambda: td._OrderDict[oid]["OrderStatus"] == "3")
        assert isinstance(td.cancel_order({"order_id": oid, "OrderMemo": "records"}), dict)
        assert wait_until(lambda: td._OrderDict[oid]["OrderStatus"] == "5")
        ids.append(oid)
    assert wait_until(lambda: (owner.take(), book_mismatches(td, sim) == [])[1], 20)
    assert [len(filed(td, oid)) for oid in ids] == [0, 0, 0, 2, 2]
    # every refresh the orders asked for has been answered and let go
    assert wait_until(lambda: not any(r.get("no_back") and r.get("reqfuncname") in
                                      ("ReqQryTradingAccount", "ReqQryInvestorPosition")
                                      and r.get("nRequestID", 0) > td._ReqID[filed(td, ids[3])[0]]["nRequestID"]
                                      for r in list(td._ReqID.values())), 10)
    assert owner.stop() == []
