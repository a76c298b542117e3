"""Position details, orders, trades, investor positions, combination details and legs, fed message
by message; the CSV writer and the DataFrame helpers."""
import builtins
import os

import polars as pl
import pytest

from session_kit import drain, wait_until
from response_records import instrument
from test_responses_books import account, detail


def read(s, name):
    return pl.read_csv(os.path.join(s._logfile, name), infer_schema_length=0)


# Position details --------------------------------------------------------------------------------

def test_detail_keys_merge_and_sorted_file(fed):
    s, feed = fed
    s._is_login = True
    feed("OnRspQryInvestorPositionDetail", detail("a", trade_id="        10", TradeType="#"), 1, False)
    key = "a20250106" + "0" + "        10" + "0"
    s._PositionDetailDict[key]["extra"] = 1
    first = s._PositionDetailDict[key]
    feed("OnRspQryInvestorPositionDetail", detail("a", trade_id="        10", volume=5), 1, False)
    assert s._PositionDetailDict[key] is first and first["Volume"] == 5 and first["extra"] == 1
    feed("OnRspQryInvestorPositionDetail", detail("a", trade_id="         9", TradeType=""), 1, False)
    feed("OnRspQryInvestorPositionDetail", detail("a", direction="1", trade_id="         9"), 1, False)
    feed("OnRspQryInvestorPositionDetail", detail("a", open_date="20250101", trade_id="        99"),
         1, True)
    assert len(s._PositionDetailDict) == 4
    rows = read(s, "positiondetail.csv")
    assert [(r["OpenDate"], r["TradeID"], r["Direction"]) for r in rows.iter_rows(named=True)] == [
        ("20250101", "        99", "0"), ("20250106", "         9", "0"),
        ("20250106", "         9", "1"), ("20250106", "        10", "0")]
    assert not any(c.endswith("_num") for c in rows.columns)
    assert s._PositionDetailData["TradeID"].to_list() == rows["TradeID"].to_list()
    assert feed.queued() == []   # logged in: nothing is asked


def test_detail_chain_queries(fed):
    s, feed = fed
    s._ProductPropertyDict.update({
        "f1": instrument("f1", "f"), "f2": instrument("f2", "f"),
        "o1": instrument("o1", "o", OptionsType="1", StrikePrice=3000.0),
        "o2": instrument("o2", "o", OptionsType=2, StrikePrice=2900.0)})
    s._ProductPropertyDict["f2"].update(LongMarginRatioByMoney=0.1, OpenRatioByMoney=0.0)
    for d in (detail("f1"), detail("f1", direction="1", trade_id=" 2"), detail("f2", volume=0),
              detail("o1", volume=0, trade_id=" 3"), detail("o2", trade_id=" 4"),
              detail("zz", volume=0, trade_id=" 5")):
        feed("OnRspQryInvestorPositionDetail", d, 1, False)
    feed("OnRspQryInvestorPositionDetail", None, 1, True)
    q = feed.queued()
    names = [(n, r.get("InstrumentID")) for n, r in q]
    assert names == [
        ("ReqQryInstrumentMarginRate", None), ("ReqQryInstrumentCommissionRate", None),
        ("ReqQryOptionInstrCommRate", None),
        ("ReqQryOptionInstrTradeCost", "o1"), ("ReqQryOptionInstrCommRate", "o1"),
        ("ReqQryInstrumentMarginRate", "zz"), ("ReqQryInstrumentCommissionRate", "zz"),
        ("ReqQryDepthMarketData", "f1"),
        ("ReqQryOptionInstrTradeCost", "o2"), ("ReqQryDepthMarketData", "o2"),
        ("ReqQryTradingAccount", None)]
    cost = q[3][1]
    assert (cost["InputPrice"], cost["UnderlyingPrice"], cost["HedgeFlag"]) == (3000.0, 0, "1")
    assert all(r["no_back"] is True for _, r in q)


def test_detail_chain_with_no_details(fed):
    s, feed = fed
    path = os.path.join(s._logfile, "positiondetail.csv")
    open(path, "w").write("earlier\n")
    feed("OnRspQryInvestorPositionDetail", None, 1, True)
    assert [n for n, _ in feed.queued()] == ["ReqQryInstrumentMarginRate", "ReqQryInstrumentCommissionRate",
                                             "ReqQryOptionInstrCommRate", "ReqQryTradingAccount"]
    assert open(path).read() == "earlier\n" and s._PositionDetailData.shape == (0, 0)


def test_detail_after_login_pushes_its_instrument(fed, owner):
    s, feed = fed
    s._is_login = True
    s._Position["a"] = {"pos_long": 1}
    feed("OnRspQryInvestorPositionDetail", detail("a"), 1, True)
    feed("OnRspQryInvestorPositionDetail", detail("b"), 2, True)
    assert drain(owner["rtn_queue"]) == [{"pos": {"a": {"pos_long": 1}}, "return": True}]


# Orders and trades ------------------------------------------------------------------------------------

def order(ref, status="0", iid="rb", traded=5, sys_id="  100", **kw):
    rec = {"CombOffsetFlag": "0", "Direction": "0", "ExchangeID": "SHFE", "FrontID": 1,
           "InstrumentID": iid, "OrderMemo": "", "OrderRef": ref, "OrderStatus": status,
           "OrderSysID": sys_id, "SessionID": 7, "VolumeTraded": traded}
    rec.update(kw)
    return rec


def trade(tid, sys_id="  100", iid="rb", volume=2, price=3500.0, date="20250107", time="09:01:00",
          **kw):
    rec = {"Direction": "0", "ExchangeID": "SHFE", "InstrumentID": iid, "OrderSysID": sys_id,
           "Price": price, "TradeDate": date, "TradeID": tid, "TradeTime": time, "TradeType": "0",
           "Volume": volume}
    rec.update(kw)
    return rec


def test_trade_book_keys_stamp_and_order(fed, owner):
    s, feed = fed
    s._FrontID, s._SessionID = 1, 1001
    feed("OnRspQryTrade", trade("     1", time="21:00:05", TradeType="\x00"), 1, False)
    feed("OnRspQryTrade", trade("     2", time="09:01:00", TradeType="#"), 1, False)
    feed("OnRspQryTrade", trade("     3", date="20250106", time="21:00:05", TradeType=""), 1, True)
    assert list(s._TradeDict) == ["SHFE_  100_     1", "SHFE_  100_     2", "SHFE_  100_     3"]
    assert [t["TradeType"] for t in s._TradeDict.values()] == ["0", "#", ""]
    assert {t["FrontID_SessionID"] for t in s._TradeDict.values()} == {"1_1001"}
    assert list(s._TradeDict["SHFE_  100_     1"])[-2:] == ["trade_id", "FrontID_SessionID"]
    assert s._TradeData["TradeID"].to_list() == ["     3", "     2", "     1"]
    assert read(s, "trade.csv")["TradeID"].to_list() == ["     3", "     2", "     1"]
    assert list(drain(owner["rtn_queue"])[0]["trade"]) == list(s._TradeDict)
    s._TradeDict["SHFE_  100_     1"]["mine"] = 1
    s._SessionID = 1002
    feed("OnRspQryTrade", trade("     1", volume=9), 2, True)
    t = s._TradeDict["SHFE_  100_     1"]
    assert (t["Volume"], t["mine"], t["FrontID_SessionID"]) == (9, 1, "1_1002")


def test_order_book_trades_and_average_price(fed, owner):
    s, feed = fed
    for t in (trade(" 1", volume=2, price=3500.0), trade(" 2", volume=3, price=3510.0),
              trade(" 3", sys_id=" 200", iid="a2405", volume=2, price=3500.0),
              trade(" 4", sys_id=" 200", iid="a2409", volume=2, price=3480.0),
              trade(" 5", sys_id=" 200", iid="other", volume=0, price=1.0)):
        feed("OnRspQryTrade", t, 1, False)
    feed("OnRspQryTrade", None, 1, True)
    feed("OnRspQryOrder", order("1"), 2, False)
    feed("OnRspQryOrder", order("2", iid="SP a2405&a2409", traded=2, sys_id=" 200"), 2, False)
    feed("OnRspQryOrder", order("3", status="a", sys_id=""), 2, False)
    feed("OnRspQryOrder", order("4", traded=4, sys_id=" 999"), 2, True)
    o = s._OrderDict
    assert list(o) == ["1_7_1", "1_7_2", "1_7_3", "1_7_4"]
    assert o["1_7_1"]["trade_price"] == (7000.0 + 10530.0) / 5 and len(o["1_7_1"]["trades_list"]) == 2
    assert o["1_7_2"]["trade_price"] == (7000.0 - 6960.0) / 2
    assert "trades_list" not in o["1_7_3"] and o["1_7_4"]["trades_list"] == []
    assert "trade_price" not in o["1_7_4"]
    assert "trades_list" in s._OrderData.columns
    written = read(s, "order.csv")
    assert "trades_list" not in written.columns and written.columns[-1] == "trade_price"
    push = [p for p in drain(owner["rtn_queue"]) if "order" in p][0]
    assert push["order"]["1_7_1"]["trades_list"][0]["TradeID"] == " 1"
    # A later answer for a booked order keeps its keys.
    o["1_7_1"]["mine"] = True
    feed("OnRspQryOrder", order("1", OrderMemo="later"), 3, True)
    assert o["1_7_1"]["mine"] and len(o["1_7_1"]["trades_list"]) == 2 and o["1_7_1"]["trade_price"] == 3506.0
    assert o["1_7_1"]["OrderMemo"] == "later"
    # One with fewer lots traded than the book holds is older, and changes nothing.
    before = dict(o["1_7_1"])
    feed("OnRspQryOrder", order("1", traded=4, OrderMemo="older"), 4, True)
    assert o["1_7_1"] == before


def test_empty_order_and_trade_answers_leave_files(fed, owner):
    s, feed = fed
    for name in ("order.csv", "trade.csv"):
        open(os.path.join(s._logfile, name), "w").write("earlier\n")
    feed("OnRspQryOrder", None, 1, True)
    feed("OnRspQryTrade", None, 2, True)
    assert drain(owner["rtn_queue"]) == []
    for name in ("order.csv", "trade.csv"):
        assert open(os.path.join(s._logfile, name)).read() == "earlier\n"
    assert " -查询委托单成功\n" in feed.log() and " -查询成交单成功\n" in feed.log()


# Investor positions -------------------------------------------------------------------------------------

def position(iid, direction, date, use=10.0, exch=8.0):
    return {"ExchangeMargin": exch, "InstrumentID": iid, "PosiDirection": direction,
            "PositionDate": date, "UseMargin": use}


def test_positions_during_login_subscribe(fed):
    s, feed = fed
    s._ProductPropertyDict["rb"] = instrument("rb", "rb")
    feed("OnRspQryInvestorPosition", position("rb", "2", "1"), 1, False)
    feed("OnRspQryInvestorPosition", position("rb", "2", "1", use=11.0), 1, False)
    feed("OnRspQryInvestorPosition", position("xx", "3", "2"), 1, True)
    assert list(s._PositionDict) == ["rb21", "xx32"] and s._PositionDict["rb21"]["UseMargin"] == 11.0
    assert s._Subscribequeue.get(timeout=1) == {"Subscribe": ["rb"]}
    assert read(s, "positions.csv")["InstrumentID"].to_list() == ["rb", "xx"]
    assert " -查询账户持仓汇总成功,nRequestID:1,参数:{'reqfunc': 'ReqQry', 'reqoper': '操作'}\n" in feed.log()


@pytest.mark.parametrize("extra", [{}, {"Odd": 2**70}], ids=["formed", "framed"])
def test_position_file_is_written_without_data_lock(fed, monkeypatch, extra):
    """The file is written after data_lock is let go, whether its text is formed from the records
    or, for a value only the framing writes, through a framing: a failed write is told from
    there."""
    s, feed = fed
    os.makedirs(os.path.join(s._logfile, "positions.csv"))  # a folder in the way: the write fails
    held = []
    monkeypatch.setattr(builtins, "print", lambda *a, **kw: held.append(s.data_lock._is_owned()))
    feed("OnRspQryInvestorPosition", {**position("rb", "2", "1"), **extra}, 1, True)
    monkeypatch.undo()
    assert held == [False] and "positions.csv" in s._write_failure


def framing_text(records):
    """A book's file as a framing of its records writes it (types inferred from every record,
    an empty text written as an empty field)."""
    df = pl.DataFrame(records, infer_schema_length=None)
    texts = pl.col(pl.String)
    return df.with_columns(pl.when(texts == "").then(None).otherwise(texts).name.keep()) \
        .write_csv(null_value="")


@pytest.mark.parametrize("extras", [
    [{}, {}],
    [{"UseMargin": 3.0, "Note": "a,b"}, {"UseMargin": 2.5, "Note": 'say "x"\nnext'}],
    [{"Volume": 3, "Mixed": 1}, {"Volume": None, "Mixed": 2.5}],
    [{"Flag": True, "Memo": ""}, {"Flag": None, "Memo": "持仓", "Late": 1e-7}],
    [{"ExchangeMargin": float("nan")}, {"ExchangeMargin": -1e17, "Big": 2**62}],
], ids=["plain", "quoted", "int-float", "bool-empty-late", "float-edges"])
def test_position_file_and_mirror_read_as_a_framing(fed, extras):
    s, feed = fed
    for k, extra in enumerate(extras):
        feed("OnRspQryInvestorPosition", {**position(f"i{k}", "2", "1"), **extra}, 1,
             k == len(extras) - 1)
    records = list(s._PositionDict.values())
    with open(os.path.join(s._logfile, "positions.csv"), encoding="utf-8", newline="") as f:
        assert f.read() == framing_text(records)
    assert s._PositionData.equals(pl.DataFrame(records, infer_schema_length=None), null_equal=True)


def test_mirrors_hold_the_books_as_answered(fed):
    """_AccountData and _PositionData show the books as the last answers left them: a later
    change of a book (a mark to market) waits for the next answer, as does a frame set by hand
    until then."""
    s, feed = fed
    s._is_login = True
    feed("OnRspQryTradingAccount", account(Balance=1000.0), 1, True)
    feed("OnRspQryInvestorPosition", position("rb", "2", "1", use=10.0), 2, True)
    s._AccountDict["Balance"] = 5.0
    s._PositionDict["rb21"]["UseMargin"] = 99.0
    assert s._AccountData["Balance"].to_list() == [1000.0]
    assert s._PositionData["UseMargin"].to_list() == [10.0]
    assert s._PositionData is s._PositionData  # framed once, then kept
    mine = pl.DataFrame({"x": [1]})
    s._AccountData = mine
    assert s._AccountData is mine
    feed("OnRspQryTradingAccount", account(Balance=2000.0), 3, True)
    feed("OnRspQryInvestorPosition", position("rb", "2", "1", use=20.0), 4, True)
    s._AccountDict["Balance"] = 6.0
    assert s._AccountData["Balance"].to_list() == [2000.0]
    assert s._PositionData["UseMargin"].to_list() == [20.0]


def test_positions_after_login_refresh_margins(fed, owner):
    s, feed = fed
    s._is_login = True
    s._Position["x"] = {"margin": 0}
    s._Position["y"] = {"margin": 5}
    for p in (position("x", "2", "1", 10.0, 1.0), position("x", "2", "2", 20.0, 2.0),
              position("x", "3", "1", 40.0, 4.0), position("x", "1", "1", 80.0, 8.0)):
        feed("OnRspQryInvestorPosition", p, 1, False)
    feed("OnRspQryInvestorPosition", position("x", "2", "1", 10.0, 1.0), 1, True)
    assert s._Position["x"] == {"margin": 70.0, "margin_long": 30.0, "margin_short": 40.0,
                                "exch_margin": 15.0}
    assert s._Position["y"] == {"margin": 5}
    assert drain(owner["rtn_queue"])[-1]["pos"] == s._Position and s._Subscribequeue.empty()


# Combination details and legs -----------------------------------------------------------------------------

def comb(com, trade_id, leg, direction="0", date="20250106", cid="SP a&b"):
    return {"CombInstrumentID": cid, "ComTradeID": com, "Direction": direction, "LegID": leg,
            "OpenDate": date, "TradeID": trade_id}


def test_combination_details(fed, owner):
    s, feed = fed
    s._ComTradeID = 5
    feed("OnRspQryInvestorPositionCombineDetail", comb("          12", "       100", 0), 1, False)
    feed("OnRspQryInvestorPositionCombineDetail", comb("          12", "       100", 1, "1"), 1, False)
    feed("OnRspQryInvestorPositionCombineDetail", comb("           7", "        99", 0), 1, False)
    assert s._ComTradeID == 12
    assert list(s._PositionCombineDetailDict)[0] == "          1220250106" + "0" + "       100"
    feed("OnRspQryInvestorPositionCombineDetail", comb("          12", "       100", 1, "1"), 1, True)
    assert len(s._PositionCombineDetailDict) == 3
    assert s._PositionCombineDetailData["TradeID"].to_list() == ["        99", "       100", "       100"]
    assert read(s, "positioncombine.csv")["Direction"].to_list() == ["0", "0", "1"]
    assert drain(owner["rtn_queue"]) == []
    s._is_login = True
    feed("OnRspQryInvestorPositionCombineDetail", comb(" 3", " 1", 0, cid="SP  x&y"), 2, True)
    assert s._ComTradeID == 12
    # The position service is not there yet: the push carries what the cache holds.
    assert drain(owner["rtn_queue"]) == []


def test_combination_legs_both_kept(fed):
    s, feed = fed
    leg = lambda n, iid: {"CombInstrumentID": "SP a&b", "LegID": n, "LegInstrumentID": iid}
    feed("OnRspQryCombLeg", leg(1, "b"), 1, False)
    feed("OnRspQryCombLeg", leg(0, "a"), 1, False)
    feed("OnRspQryCombLeg", leg(0, "z"), 1, True)
    feed("OnRspQryCombLeg", None, 2, True)
    assert [l["LegInstrumentID"] for l in s._CombInstrumentIDs["SP a&b"]] == ["a", "b"]


# CSV writer -----------------------------------------------------------------------------------------------

def test_csv_writer(fed):
    s, feed = fed
    s._TradeDict.update({"k1": trade("  1", time="10:00:00"), "k2": trade("  1", time="09:00:00"),
                         "k3": trade("  1", Direction="1", time="11:00:00"), "k4": trade("  2")})
    s._PositionDetailDict.update({"a": detail("x", trade_id="  100"), "b": detail("x", trade_id="   99"),
                                  "c": detail("x", direction="1", trade_id="   99")})
    s._OrderDict["o"] = dict(order("1"), trades_list=[trade("  2")])
    s._save_data_queue.put("nothing")
    s._save_data_queue.put("trade")
    s._save_data_queue.put("order")
    folder = s._logfile
    assert wait_until(lambda: os.path.exists(os.path.join(folder, "order.csv")), 10)
    trades = read(s, "trade.csv")
    assert trades["TradeTime"].to_list() == ["09:00:00", "09:01:00", "11:00:00"]
    assert read(s, "positiondetailtrade.csv")["TradeID"].to_list() == ["   99", "   99", "  100"]
    assert read(s, "positiondetailtrade.csv")["Direction"].to_list() == ["0", "1", "0"]
    assert not os.path.exists(os.path.join(folder, "positioncombinetrade.csv"))
    assert "trades_list" not in read(s, "order.csv").columns and "trades_list" in s._OrderData.columns
    s._save_data_queue.put("exception")
    assert wait_until(lambda: not s.savedata.is_alive(), 5)
    s._save_data_queue.put("trade")
    assert not s._save_data_queue.empty()


def test_csv_writer_failure_stops_the_session(fed):
    s, feed = fed
    s._PositionDetailDict["bad"] = detail("x", trade_id=" 1a")
    s._save_data_queue.put("trade")
    assert s._VTexception_queue.get(timeout=10) == "exception"


# DataFrame helpers -----------------------------------------------------------------------------------------

def test_sort_by_datetime(fed):
    s, _ = fed
    df = pl.DataFrame({"TradeDate": ["20250107", "20250106", "20250107"],
                       "TradeTime": ["21:00:05", "21:00:05", "09:01:00"], "datetime": [1, 2, 3]})
    out = s.sort_by_datetime(df)
    assert out.columns == ["TradeDate", "TradeTime"] and out["TradeTime"].to_list() == [
        "21:00:05", "09:01:00", "21:00:05"]
    assert out["TradeDate"].to_list() == ["20250106", "20250107", "20250107"]
    assert s.sort_by_datetime(df.head(0), "TradeDate", "TradeTime").shape == (0, 2)
    with pytest.raises(Exception):
        s.sort_by_datetime(pl.DataFrame({"TradeDate": ["20250230"], "TradeTime": ["09:00:00"]}))


def test_align_and_vstack(fed):
    s, _ = fed
    wide = pl.DataFrame({"a": [1], "b": [1.5], "c": ["x"], "d": [True], "e": pl.Series([1], dtype=pl.Int32)})
    narrow = pl.DataFrame({"a": [2], "z": [9], "c": ["y"]})
    for args in ((narrow, wide), (wide, narrow)):
        out = s.align_and_vstack(*args)
        assert out.columns == list("abcde") and out.schema == wide.schema
        assert out.row(0) == (1, 1.5, "x", True, 1) and out.row(1) == (2, 0.0, "y", False, None)
    same = pl.DataFrame({"q": [1], "r": [2]})
    assert s.align_and_vstack(same, pl.DataFrame({"r": [3], "s": [4]})).rows() == [(1, 2), (0, 3)]


# Malformed broker records ----------------------------------------------------------------------------------

BAD_RECORDS = [
    # answer, good record maker, bad record, book, file, reason
    ("OnRspQryInvestorPositionDetail", lambda n: detail("a", trade_id=f"  {n}"), detail("a", trade_id="  1a"),
     "_PositionDetailDict", "positiondetail.csv", "TradeID 不是整数: '  1a'"),
    ("OnRspQryInvestorPositionDetail", lambda n: detail("a", trade_id=f"  {n}"), detail("a", trade_id=""),
     "_PositionDetailDict", "positiondetail.csv", "TradeID 不是整数: ''"),
    ("OnRspQryInvestorPositionDetail", lambda n: detail("a", trade_id=f"  {n}"),
     detail("a", open_date="2025-01-06"), "_PositionDetailDict", "positiondetail.csv", "OpenDate 不是整数"),
    ("OnRspQryTrade", lambda n: trade(f" {n}"), trade(" 9", time=""), "_TradeDict", "trade.csv",
     "成交日期时间无法解析: TradeDate '20250107', TradeTime ''"),
    ("OnRspQryTrade", lambda n: trade(f" {n}"), trade(" 9", time="25:00:00"), "_TradeDict", "trade.csv",
     "TradeTime '25:00:00'"),
    ("OnRspQryOrder", lambda n: order(str(n)), order("9", iid="SP a2405&"), "_OrderDict", "order.csv",
     "组合合约代码不能拆成两腿: 'SP a2405&'"),
    ("OnRspQryOrder", lambda n: order(str(n)), order("9", iid="SP a&b&c"), "_OrderDict", "order.csv",
     "组合合约代码不能拆成两腿"),
    ("OnRspQryInvestorPositionCombineDetail", lambda n: comb(f" {n}", f" {n}", 0), comb(" 1x", " 9", 0),
     "_PositionCombineDetailDict", "positioncombine.csv", "ComTradeID 不是整数: ' 1x'"),
    ("OnRspQryInvestorPositionCombineDetail", lambda n: comb(f" {n}", f" {n}", 0), comb(" 9", " 9", 0, cid="SP x"),
     "_PositionCombineDetailDict", "positioncombine.csv", "组合合约代码不能拆成两腿: 'SP x'"),
    ("OnRspQryInstrument", lambda n: instrument(f"x{n}", "x", ExpireDate="20250515"),
     instrument("x9", "x", ExpireDate="2025-5-15"), "_ProductPropertyDict", "ProductProperty.csv",
     "ExpireDate 不是 %Y%m%d 日期: '2025-5-15'"),
]


@pytest.mark.parametrize("bad_last", [False, True], ids=["bad-in-the-middle", "bad-last"])
@pytest.mark.parametrize("answer, good, bad, book, file, why", BAD_RECORDS)
def test_malformed_record_is_logged_once_and_skipped(fed, answer, good, bad, book, file, why, bad_last):
    s, feed = fed
    s._is_login = True  # after login, as a re-query; the combination branch splits the last id then
    if answer == "OnRspQryOrder":  # a trade of the orders, so an order's average price is worked out
        s._TradeDict["t"] = trade(" 1", sys_id="  100")
    records = [good(1), bad, good(2)] if not bad_last else [good(1), good(2), bad]
    for i, r in enumerate(records):
        feed(answer, r, 1, i == len(records) - 1)
    kept = list(getattr(s, book).values())
    assert len(kept) == 2 and bad not in kept
    assert read(s, file).height == 2
    log = feed.log()
    assert log.count("记录有误,已跳过:") == 1 and why in log
    line = next(line for line in log.splitlines() if "记录有误,已跳过:" in line)
    assert line.split("记录:")[1] == str(bad)
    assert s.sendrsp.is_alive() and s._VTexception_queue.empty()


# A trade's stamp: one the trade book's sort cannot read is left out of the book, as its sort reads it.
STAMPS = [("20250107", "09:01:00"), ("20240229", "23:59:59"), ("20000229", "00:00:00"),
          ("00000101", "00:00:00"), ("20250107", "09:01:60"), ("20250107", "9:1:0"),
          ("20250107", " 09:01:00"), ("2025017", "09:01:00"), ("-2025010", "09:01:00"),
          ("20230229", "09:00:00"), ("19000229", "09:00:00"), ("20250230", "09:00:00"),
          ("20251301", "09:00:00"), ("20250100", "09:00:00"), ("20250107", "24:00:00"),
          ("20250107", "09:60:00"), ("20250107", "09:01:61"), ("20250107", "09:01:00 "),
          ("2025-01-07", "09:01:00"), ("20250107", "09:01"), ("20250107", "090100"),
          ("20250107", "09:0a:00"), ("２0250107", "09:01:00"), ("", "09:01:00"), ("20250107", None),
          (20250107, "09:01:00")]


@pytest.mark.parametrize("date, time", STAMPS)
def test_a_trade_stamp_is_judged_by_the_parse_the_trade_book_sorts_with(fed, date, time):
    s, feed = fed
    s._is_login = True
    sorts = isinstance(date, str) and isinstance(time, str) and pl.Series([f"{date} {time}"]).str.strptime(
        pl.Datetime, "%Y%m%d %H:%M:%S", strict=False).null_count() == 0
    feed("OnRspQryTrade", trade(" 1"), 1, False)
    feed("OnRspQryTrade", trade(" 2", date=date, time=time), 1, True)
    assert len(s._TradeDict) == (2 if sorts else 1)
    why = f"成交日期时间无法解析: TradeDate {date!r}, TradeTime {time!r}"
    assert (why in feed.log()) == (not sorts)
    assert s.sendrsp.is_alive() and s._VTexception_queue.empty()
