"""The live session's instrument record, saved and given as the back-test's instrument file: its
fields mean other things than the back-test reads them as (a fee rate under OpenRatioByMoney,
which the back-test takes for the margin ratio), so it is refused by name, never misread. Files
of the back-test's own form still load."""
import json
import pathlib

import polars as pl
import pytest

from tarvesk import weftchannel as wc
from tarvesk.backtest import BackTest, BackTestInputError
from tarvesk.libs import vantrel
from tarvesk.simfront import SimFront

from session_kit import stop_session

DEMO = pathlib.Path(__file__).resolve().parents[2] / "data" / "sim" / "demo.json"
SAMPLE = pathlib.Path(__file__).resolve().parents[2] / "data" / "backtest" / "instruments.csv"


@pytest.fixture(scope="module")
def live_records(tmp_path_factory):
    """What get_symbol_info of a session logged in to the simulated fronts gives for rb2505 (fee by
    money) and m2505 (fee by volume), once its margin and fee rates were asked."""
    sim = SimFront(DEMO).start()
    notify = {k: wc.ThreadChan() for k in ("ans_queue", "rtn_queue", "quote_queue", "ans_order_queue")}
    s = vantrel.TraderApi(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                          AuthCode=sim.auth_code, TradeFrontAddr=sim.td_front,
                          flowfile=str(tmp_path_factory.mktemp("live")), Notify=notify,
                          Reqqueue=wc.ThreadChan(), Subscribequeue=wc.ThreadChan(),
                          quote_queue=wc.ThreadChan(), VTexception_queue=wc.ThreadChan())
    try:
        assert notify["ans_queue"].get(timeout=30) is True
        records = {}
        for iid in ("rb2505", "m2505"):
            s.get_symbol_marginrate(iid)
            s.get_symbol_commission(iid)
            records[iid] = dict(s.get_symbol_info(iid))
    finally:
        stop_session(s)
        sim.stop()
    return records


def quotes(iids):
    return pl.DataFrame([{"InstrumentID": iid, "TradingDay": "20250106", "ActionDay": "20250106",
                          "UpdateTime": "09:00:00", "LastPrice": 3300.0, "Volume": 1, "Turnover": 33000.0,
                          "UpperLimitPrice": 3500.0, "LowerLimitPrice": 3100.0, "PreSettlementPrice": 3300.0,
                          "BidPrice1": 3299.0, "BidVolume1": 1, "AskPrice1": 3301.0, "AskVolume1": 1}
                         for iid in iids])


def saved(tmp_path, records, form):
    """The records as a user saves them: JSON of id -> record, or a CSV of one row each."""
    if form == "json":
        path = tmp_path / "live.json"
        path.write_text(json.dumps(records, ensure_ascii=False), encoding="utf-8")
    else:
        path = tmp_path / "live.csv"
        pl.DataFrame(list(records.values())).write_csv(path)
    return path


READS = ("回测不读 LongMarginRatioByMoney, ShortMarginRatioByMoney, LongMarginRatioByVolume, "
         "ShortMarginRatioByVolume, LongMarginRatio, ShortMarginRatio, 只读 OpenRatioByMoney 作为多空两边按金额的保证金率 (保证金 = OpenRatioByMoney "
         "× 手数 × 开仓价 × VolumeMultiple, 不收按金额的手续费), OpenRatioByVolume 作为每手手续费 (开仓、平仓、平今"
         "相同), 照读会把手续费率当作保证金率; 请按回测的写法改写: OpenRatioByMoney 写保证金率, OpenRatioByVolume "
         "写每手手续费, 并删去 ")
# The refusal of each instrument: its margin ratios, its fee rates, the fields to take out.
MARGINS = ("LongMarginRatioByMoney=0.07, ShortMarginRatioByMoney=0.07, LongMarginRatioByVolume=0.0, "
           "ShortMarginRatioByVolume=0.0, ")
TABLE = "LongMarginRatio=0.07, ShortMarginRatio=0.07"
TAKE_OUT = "LongMarginRatioByMoney, ShortMarginRatioByMoney, LongMarginRatio, ShortMarginRatio"
REFUSALS = {
    "rb2505": ("保证金率在 " + MARGINS + TABLE + ", OpenRatioByMoney=0.0001, OpenRatioByVolume=0.0 是手续费率; "
               + READS + TAKE_OUT),
    "m2505": ("保证金率在 " + MARGINS + TABLE + ", OpenRatioByMoney=0.0, OpenRatioByVolume=1.5 是手续费率; "
              + READS + TAKE_OUT),
}


@pytest.mark.parametrize("form", ["json", "csv"])
@pytest.mark.parametrize("iid", list(REFUSALS))
def test_a_saved_live_record_is_refused_naming_file_instrument_and_fields(live_records, tmp_path, form,
                                                                          iid):
    records = {iid: live_records[iid]}
    path = saved(tmp_path, records, form)
    with pytest.raises(BackTestInputError) as refused:
        BackTest(quotes([iid]), path, result_file=tmp_path / "out")
    row = " 第 1 行数据" if form == "csv" else " "
    assert str(refused.value) == (f"{path}: 合约 {iid}{row}是实盘会话的合约信息 (get_symbol_info 的记录): "
                                  + REFUSALS[iid])
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("form", ["json", "csv"])
def test_a_live_record_saved_before_its_margin_was_asked_is_refused(live_records, tmp_path, form):
    """Without the broker's margin ratios, the instrument table's own still tell the live form: its
    fee rate is never read as the margin ratio."""
    record = {k: v for k, v in live_records["rb2505"].items() if "MarginRatioBy" not in k}
    path = saved(tmp_path, {"rb2505": record}, form)
    with pytest.raises(BackTestInputError) as refused:
        BackTest(quotes(["rb2505"]), path, result_file=tmp_path / "out")
    assert str(refused.value).endswith("保证金率在 " + TABLE + ", OpenRatioByMoney=0.0001, OpenRatioByVolume=0.0 "
                                       "是手续费率; " + READS + "LongMarginRatio, ShortMarginRatio")


def test_the_first_live_record_of_a_file_is_named(live_records, tmp_path):
    path = saved(tmp_path, live_records, "csv")
    with pytest.raises(BackTestInputError, match=r"live\.csv: 合约 rb2505 第 1 行数据是实盘会话的合约信息"):
        BackTest(quotes(["rb2505", "m2505"]), path, result_file=tmp_path / "out")


# Entries of the back-test's own form: OpenRatioByMoney is the margin ratio, OpenRatioByVolume the
# fee per lot. They may carry the live margin fields with the values the back-test books (as the
# sample file does), as text too; an option reads its live fields by their live meaning.
OWN = {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 1.0, "OpenRatioByMoney": 0.13,
       "OpenRatioByVolume": 3.7}
OWN_FORMS = {
    "no margin fields": OWN,
    "the margin fields as booked": {**OWN, "LongMarginRatioByMoney": 0.13, "ShortMarginRatioByMoney": 0.13,
                                    "LongMarginRatioByVolume": 0.0, "ShortMarginRatioByVolume": 0.0},
    "the margin fields as booked, as text": {**OWN, "LongMarginRatioByMoney": "0.13",
                                             "ShortMarginRatioByMoney": " 0.13", "LongMarginRatioByVolume": "0"},
    "the instrument table's margin ratios as booked": {**OWN, "LongMarginRatio": 0.13, "ShortMarginRatio": 0.13},
    "all six margin fields as booked, as text": {
        **OWN, "LongMarginRatioByMoney": "0.13", "ShortMarginRatioByMoney": "0.13", "LongMarginRatioByVolume": "0",
        "ShortMarginRatioByVolume": "0.0", "LongMarginRatio": "0.13", "ShortMarginRatio": " 0.13"},
    "an option with live fields": {
        **OWN, "OptionsType": "1", "LongMarginRatioByMoney": 0.07, "ShortMarginRatioByMoney": 0.07,
        **{k: 0.0 for k in ("FixedMargin", "MiniMargin", "Royalty", "ExchFixedMargin", "ExchMiniMargin",
                            "CloseRatioByMoney", "CloseRatioByVolume", "CloseTodayRatioByMoney",
                            "CloseTodayRatioByVolume", "StrikeRatioByMoney", "StrikeRatioByVolume")}},
}


@pytest.mark.parametrize("form", ["mapping", "json", "csv"])
@pytest.mark.parametrize("case", list(OWN_FORMS))
def test_entries_of_the_back_tests_own_form_load(tmp_path, case, form):
    entry = {"InstrumentID": "rb2505", **OWN_FORMS[case]} if form == "csv" else OWN_FORMS[case]
    infos = {"rb2505": entry} if form == "mapping" else saved(tmp_path, {"rb2505": entry}, form)
    bt = BackTest(quotes(["rb2505"]), infos, result_file=tmp_path / "out")
    assert bt.symbol_infos["rb2505"]["OpenRatioByMoney"] == 0.13


def test_the_sample_instrument_file_loads(tmp_path):
    bt = BackTest(quotes(["rb2405", "m2405"]), SAMPLE, result_file=tmp_path / "out")
    assert {iid: info["OpenRatioByMoney"] for iid, info in bt.symbol_infos.items()} == {"rb2405": 0.13,
                                                                                         "m2405": 0.08}


MARGIN_FIELDS = ("LongMarginRatioByMoney", "ShortMarginRatioByMoney", "LongMarginRatioByVolume",
                 "ShortMarginRatioByVolume", "LongMarginRatio", "ShortMarginRatio")
# A margin field without a value, as files write it (pandas writes a blank as NaN, "nan" or null):
# a field the entry does not have. (form, the cell as written)
BLANK_MARGINS = {"JSON null": ("json", "null"), 'JSON ""': ("json", '""'), 'JSON "nan"': ("json", '"nan"'),
                 "JSON NaN": ("json", "NaN"), "CSV NaN": ("csv", "NaN"), "CSV nan": ("csv", "nan"),
                 "CSV empty": ("csv", "")}


@pytest.mark.parametrize("case", list(BLANK_MARGINS))
def test_margin_fields_without_a_value_are_fields_the_entry_does_not_have(tmp_path, case):
    form, cell = BLANK_MARGINS[case]
    if form == "json":
        fields = ", ".join(f'"{k}": {json.dumps(v)}' for k, v in OWN.items())
        blanks = ", ".join(f'"{f}": {cell}' for f in MARGIN_FIELDS)
        path = tmp_path / "i.json"
        path.write_text(f'{{"rb2505": {{{fields}, {blanks}}}}}', encoding="utf-8")
    else:
        path = tmp_path / "i.csv"
        path.write_text(",".join(["InstrumentID", *OWN, *MARGIN_FIELDS]) + "\n"
                        + ",".join(["rb2505", *(str(v) for v in OWN.values()), *[cell] * len(MARGIN_FIELDS)]) + "\n",
                        encoding="utf-8")
    bt = BackTest(quotes(["rb2505"]), path, result_file=tmp_path / "out")
    assert bt.symbol_infos["rb2505"]["OpenRatioByMoney"] == 0.13
    assert not set(MARGIN_FIELDS) & set(bt.symbol_infos["rb2505"])
