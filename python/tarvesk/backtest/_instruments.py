"""The instrument table of a back-test (a mapping, or a CSV or JSON file): every field the session
reads checked, or refused naming file, instrument and row."""
from __future__ import annotations

import json
import math
import numbers
from collections.abc import Mapping
from pathlib import Path

from ._read import (_NO_VALUE_FROM, BackTestInputError, _as_float, _holds_nothing, _read_text_csv,
                    _shown, _where_in_file)


# Fields every instrument entry needs, those a future needs (its margin ratio by money and its fee
# per contract), and those an option needs instead: the session reads each of them, and a back-test
# has no broker to ask for a missing one.
# The exchange codes of CTP.
EXCHANGES = ("SHFE", "INE", "DCE", "CZCE", "CFFEX", "GFEX")
INSTRUMENT_FIELDS = ("ExchangeID", "VolumeMultiple", "PriceTick")
# Of those, the ones that size a contract: finite numbers above 0 (a multiple of 0 books no profit,
# a tick of 0 no price check). The rate fields are finite numbers not below 0.
SIZE_FIELDS = ("VolumeMultiple", "PriceTick")
FUTURE_RATE_FIELDS = ("OpenRatioByMoney", "OpenRatioByVolume")
OPTION_RATE_FIELDS = ("FixedMargin", "MiniMargin", "Royalty", "ExchFixedMargin", "ExchMiniMargin",
                      "OpenRatioByMoney", "OpenRatioByVolume", "CloseRatioByMoney",
                      "CloseRatioByVolume", "CloseTodayRatioByMoney", "CloseTodayRatioByVolume",
                      "StrikeRatioByMoney", "StrikeRatioByVolume")
# The live session's margin ratios of a future, as its instrument record (get_symbol_info) holds
# them beside its fee rates (OpenRatioByMoney and the rest, fees there): the instrument table's
# LongMarginRatio and ShortMarginRatio always, the broker's ratios once they were asked. The
# back-test reads
# OpenRatioByMoney as the margin ratio by money and books no margin per lot: an entry whose own
# margin ratios say otherwise is a record of the live session's form, and is refused (see
# _live_record).
LIVE_MARGIN_FIELDS = ("LongMarginRatioByMoney", "ShortMarginRatioByMoney", "LongMarginRatioByVolume",
                      "ShortMarginRatioByVolume", "LongMarginRatio", "ShortMarginRatio")


def _is_option(options_type) -> bool:
    return options_type in ("1", "2", 1, 2)


def _load_symbol_infos(source) -> tuple[dict, dict]:
    """The instrument entries, and for an instrument file of rows the row of each (from 1)."""
    if isinstance(source, Mapping):
        return {str(k): dict(v) for k, v in source.items()}, {}
    path = Path(source)
    if not path.is_file():
        raise FileNotFoundError(f"合约信息文件不存在: {path}")
    if path.suffix.lower() == ".json":
        return _load_json_infos(path), {}
    if _holds_nothing(path):
        raise BackTestInputError(f"{path}: 合约信息文件是空的")
    table = _read_text_csv(path)
    if "InstrumentID" not in table.columns:
        raise BackTestInputError(f"{path}: 合约信息文件缺少 InstrumentID 列")
    ids = table.get_column("InstrumentID")
    unnamed = (ids.is_null() | (ids.str.strip_chars() == "")).arg_true()
    if unnamed.len():
        raise BackTestInputError(f"{path}: 第 {unnamed[0] + 1} 行数据没有 InstrumentID")
    # A second row of an id would silently take the place of the first.
    twice = ids.is_duplicated().arg_true()
    if twice.len():
        iid = ids[twice[0]]
        first, second = ((ids == iid).arg_true()[:2] + 1).to_list()
        raise BackTestInputError(f"{path}: 合约 {iid} 有两行, 第 {first} 行数据和第 {second} 行数据; "
                                 f"每个合约只能有一行")
    # An empty cell is a field the instrument does not have.
    rows = table.to_dicts()
    return ({row["InstrumentID"]: {k: v for k, v in row.items() if v is not None} for row in rows},
            {row["InstrumentID"]: k for k, row in enumerate(rows, 1)})


def _load_json_infos(path: Path) -> dict:
    data = path.read_bytes()
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        raise BackTestInputError(f"{path}: {_where_in_file(data, e.start, rows=False)}不是 UTF-8 编码的文本 "
                                 f"(字节 0x{data[e.start]:02x}); 文件须为 UTF-8 编码") from None

    def once(pairs):
        # A key written twice would silently take the place of the first.
        seen = {}
        for k, v in pairs:
            if k in seen:
                raise BackTestInputError(f"{path}: {k!r} 在同一个对象里写了两次; "
                                         f"每个合约、每个字段只能写一次")
            seen[k] = v
        return seen

    try:
        # A number above the largest double is kept as written (the mark with 15 or 16 digits
        # reads as infinity): the checks read it, and a refusal shows it so.
        loaded = json.loads(text, object_pairs_hook=once,
                            parse_float=lambda t: t if math.isinf(float(t)) else float(t))
    except json.JSONDecodeError as e:
        raise BackTestInputError(f"{path}: 不是 JSON: {e}") from None
    if not isinstance(loaded, dict) or not all(isinstance(v, dict) for v in loaded.values()):
        raise BackTestInputError(f'{path}: 须为 {{"合约代码": {{字段: 值}}}} 形式的 JSON 对象')
    return {str(k): dict(v) for k, v in loaded.items()}


def _instrument_number(value, where: str, field: str, above_zero: bool):
    """A number field of an instrument entry as a number: text that reads as one is taken as it
    (a text cell elsewhere in the file's column makes every cell of it text)."""
    number = value
    if isinstance(value, str):
        text = value.strip()
        try:
            number = int(text) if text.lstrip("+-").isdigit() else float(text)
        except ValueError:
            number = None
    ok = isinstance(number, numbers.Real) and not isinstance(number, bool) and math.isfinite(number) \
        and number < _NO_VALUE_FROM and (number > 0 if above_zero else number >= 0)
    if not ok:
        expected = "大于 0" if above_zero else "不小于 0"
        raise BackTestInputError(f"{where}的 {field} 为 {_shown(value)}, 须为{expected} 的有限数")
    return number


def _combination_legs(iid: str):
    """The two legs of a combination id ("SP a&b": the ids after the last blank, split at its one
    "&"), as the session splits it; None when it does not split into two."""
    legs = iid.rsplit(" ", 1)[-1].split("&")
    return legs if len(legs) == 2 and all(legs) else None


def _no_field(value) -> bool:
    """A margin field's value that is none: null, empty text, or NaN (as pandas writes a blank
    cell, in JSON or CSV alike)."""
    if isinstance(value, str):
        return value.strip().lower() in ("", "nan")
    return value is None or isinstance(value, float) and math.isnan(value)


def _live_record(info: dict, where: str) -> None:
    """Refuses a future's entry in the live session's form: one whose margin ratios
    (LIVE_MARGIN_FIELDS) are not what the back-test books, a margin ratio (by money, or the
    instrument table's) other than its OpenRatioByMoney or a margin per lot; a field without a
    value (see _no_field) is one the entry does not have. Such an entry holds fee rates under OpenRatioByMoney and
    OpenRatioByVolume, and the back-test would book the fee by money as the margin ratio. An entry
    of the back-test's own form may carry the fields with the values it books (the sample file
    does)."""
    for f in LIVE_MARGIN_FIELDS:
        if f in info and _no_field(info[f]):
            del info[f]
    held = [f for f in LIVE_MARGIN_FIELDS if f in info]
    if not held:
        return
    booked = _as_float(info.get("OpenRatioByMoney"))
    # A ratio (by money, or the table's) as the margin ratio booked, one per lot as none.
    differs = [f for f in held if (0.0 if f.endswith("ByVolume") else booked) != _as_float(info[f])]
    if not differs:
        return
    shown = ", ".join(f"{f}={info[f]!r}" for f in held)
    rates = ", ".join(f"{f}={info[f]!r}" if f in info else f"{f} 缺" for f in FUTURE_RATE_FIELDS)
    raise BackTestInputError(
        f"{where}是实盘会话的合约信息 (get_symbol_info 的记录): 保证金率在 {shown}, "
        f"{rates} 是手续费率; 回测不读 {', '.join(LIVE_MARGIN_FIELDS)}, 只读 OpenRatioByMoney 作为多空两边按金额的"
        f"保证金率 (保证金 = OpenRatioByMoney × 手数 × 开仓价 × VolumeMultiple, 不收按金额的手续费), "
        f"OpenRatioByVolume 作为每手手续费 (开仓、平仓、平今相同), 照读会把手续费率当作保证金率; "
        f"请按回测的写法改写: OpenRatioByMoney 写保证金率, OpenRatioByVolume 写每手手续费, "
        f"并删去 {', '.join(differs)}")


def _exchanges(infos: dict, info_rows: dict, infos_origin: str, quoted) -> dict:
    """Each quoted instrument's exchange, one of the six codes of CTP (case and spaces aside, and
    written back so: the night dating, the hours, the close-today and fee rules all read the same
    code). Any other code is refused, naming the instrument and its code: read as another
    exchange's, its nights would be dated in another form and its hours and rules be another's."""
    out = {}
    for iid in quoted:
        info = infos.get(iid)
        if info is None:
            continue
        raw = info.get("ExchangeID")
        code = raw.strip().upper() if isinstance(raw, str) else raw
        if code in (None, ""):
            continue  # named as missing by _check_instruments
        if code not in EXCHANGES:
            row = info_rows.get(iid)
            raise BackTestInputError(
                f"{infos_origin}: 合约 {iid} {f'第 {row} 行数据' if row else ''}的 ExchangeID 为 {raw!r}, 不是 CTP 的"
                f"交易所代码 ({', '.join(EXCHANGES)}) 之一; 交易所决定夜盘的日期写法、交易时段和平今规则, 请改为其中之一")
        info["ExchangeID"] = out[iid] = code
    return out


def _check_instruments(infos: dict, info_rows: dict, infos_origin: str, per_instrument: dict,
                       origins: dict) -> None:
    for iid, info in infos.items():
        row = info_rows.get(iid)
        where = f"{infos_origin}: 合约 {iid} " + (f"第 {row} 行数据" if row else "")
        missing = [f for f in INSTRUMENT_FIELDS if info.get(f) in (None, "")]
        if missing:
            raise BackTestInputError(f"{infos_origin}: 合约 {iid} 的信息缺少 {', '.join(missing)}")
        option = _is_option(info.get("OptionsType"))
        # Before the rate fields are asked for: a live record without them is still named as one.
        if not option:
            _live_record(info, where)
        needed = OPTION_RATE_FIELDS if option else FUTURE_RATE_FIELDS
        missing = [f for f in needed if info.get(f) is None]
        if missing:
            kind = "期权" if option else "合约"
            raise BackTestInputError(f"{infos_origin}: {kind} {iid} 缺少保证金/手续费字段 "
                                     f"{', '.join(missing)}")
        # The session reads these as numbers at every quote and fill.
        for field in SIZE_FIELDS:
            info[field] = _instrument_number(info[field], where, field, True)
        for field in needed:
            info[field] = _instrument_number(info[field], where, field, False)
    # A combination's quote is sized by its first leg and its orders book both legs.
    for iid in per_instrument:
        if "&" not in iid:
            continue
        legs = _combination_legs(iid)
        if legs is None:
            raise BackTestInputError(f"{', '.join(origins[iid])}: 组合合约 {iid} 不能分成两条腿 "
                                     f"(须为 '腿1&腿2', 可带 'SP ' 等前缀)")
        unknown = [leg for leg in legs if leg not in infos]
        if unknown:
            raise BackTestInputError(f"{infos_origin}: 组合合约 {iid} 的腿 "
                                     f"{', '.join(unknown)} 不在合约信息中")
