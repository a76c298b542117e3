"""The funds check of opening orders, the closable-volume check of closing orders, and the leg
rules of combination orders."""
import re

import pytest

from tarvesk.libs import vantrel

from entry_kit import NAN, account, order, position, sent_orders

STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?"

# rb2505: multiplier 10; at 3300 with a long margin of 1/16 of the value a lot holds 2062.5, and a
# commission of 2.5 per lot. Two lots cost 2 * 2062.5 + 2 * 2.5 = 4130.0.
COST_OF_TWO = 4130.0


@pytest.fixture
def rb(desk):
    desk._Position["rb2505"] = position(margin_rate_long=0.0625, margin_rate_short=0.125)
    desk.commission["rb2505"] = {"OpenRatioByMoney": 0, "OpenRatioByVolume": 2.5}
    return desk


def funds_text(available, margin):
    return ":可用资金不足,可用资金:%s,下单保证金/权利金%s,下单参数:" % (available, margin)


@pytest.mark.parametrize("acct,expected", [
    # 10000 - 0 - 5000 - 500 - 20 - 250 - 100 = 4130: exactly the cost
    ({"Balance": 10000.0, "CurrMargin": 5000.0, "FrozenMargin": 500.0, "FrozenCommission": 20.0,
      "FrozenCash": 250.0, "DeliveryMargin": 100.0}, "sent"),
    ({"Balance": 9999.0, "CurrMargin": 5000.0, "FrozenMargin": 500.0, "FrozenCommission": 20.0,
      "FrozenCash": 250.0, "DeliveryMargin": 100.0}, funds_text(4129.0, 4130.0)),
    # a floating gain is not available, a floating loss is not added back
    ({"Balance": 4230.0, "PositionProfit": 100.0}, "sent"),
    ({"Balance": 4229.0, "PositionProfit": 100.0}, funds_text(4129.0, 4130.0)),
    ({"Balance": 4129.0, "PositionProfit": -100.0}, funds_text(4129.0, 4130.0)),
])
def test_funds_against_available(rb, acct, expected):
    rb._AccountDict.update(account(**acct))
    result = rb.insert_order(order(Volume=2))
    if expected == "sent":
        assert isinstance(result, dict), result
    else:
        assert re.match(STAMP + " -报单" + re.escape(expected), result), result


# The same refusal as the back-test's (tests/backtest/operations/test_orders.py): one lot at 3300
# holds 2062.5 of margin and 2.5 of fee.
@pytest.mark.parametrize("book, field, available, cost", [
    ("account", "Balance", "nan", "2065.0"),
    ("position", "margin_rate_long", "1000000.0", "nan"),
])
def test_a_figure_that_is_no_number_covers_no_order(rb, book, field, available, cost):
    (rb._AccountDict if book == "account" else rb._Position["rb2505"])[field] = NAN
    result = rb.insert_order(order(Volume=1))
    assert re.match(STAMP + " -报单" + re.escape(funds_text(available, cost)), result), result
    assert sent_orders(rb) == []


def test_the_larger_frozen_figure_counts(rb):
    rb._AccountDict.update(account(Balance=4230.0, FrozenMargin=40.0, FrozenCommission=5.0))
    rb.frozen_margin, rb.frozen_commission = 90.0, 10.0  # our own working orders tie up more
    # 4230 - 90 - 10 = 4130: exactly the cost
    assert isinstance(rb.insert_order(order(Volume=2)), dict)
    rb.frozen_margin = 91.0
    assert funds_text(4129.0, 4130.0) in rb.insert_order(order(Volume=2))
    assert ("get_frozen_margin", "", True) in rb.calls and ("get_frozen_commission", "", True) in rb.calls


def test_sell_is_costed_on_the_short_rate(rb):
    # 2 * 3300 * 10 * 0.125 + 2 * 2.5 = 8255
    rb._AccountDict.update(account(Balance=8254.0))
    assert funds_text(8254.0, 8255.0) in rb.insert_order(order(Volume=2, Direction="Sell"))


MARGIN_RATES = {"LongMarginRatioByMoney": 0.07, "ShortMarginRatioByMoney": 0.08,
                "LongMarginRatioByVolume": 1.5, "ShortMarginRatioByVolume": 0.0,
                "LongMarginRatio": 0.07, "ShortMarginRatio": 0.08}
COMMISSION_RATES = {"OpenRatioByMoney": 0.0001, "OpenRatioByVolume": 1.25,
                    "CloseRatioByMoney": 0.0002, "CloseRatioByVolume": 0.5,
                    "CloseTodayRatioByMoney": 0.0003, "CloseTodayRatioByVolume": 3.0}


def _working(desk, n, iid, exchange, direction, flag, volume, price):
    desk._OrderDict["1_1_%d" % n] = {
        "InstrumentID": iid, "ExchangeID": exchange, "OrderStatus": "3", "Direction": direction,
        "CombOffsetFlag": flag, "LimitPrice": price, "VolumeTotal": volume, "OrderMemo": ""}


class OwnFrozenGetters:
    """The session's own frozen-amount getters; rates its records lack come from the tables."""

    get_frozen_margin = vantrel.TraderApi.get_frozen_margin
    get_frozen_commission = vantrel.TraderApi.get_frozen_commission

    def get_symbol_marginrate(self, InstrumentID="", block=True):
        self.calls.append(("get_symbol_marginrate", InstrumentID, block))
        return dict(MARGIN_RATES, LongMarginRatioByMoney=0.09)


@pytest.mark.parametrize("records", [
    "every rate",                  # read from the records
    "no margin rates on closes",   # an instrument with closes alone needs none
    "no rates on one",             # that instrument's rates come from the getters
    "an option",                   # an option's figures come from its own rules
])
def test_own_frozen_amounts_count_as_their_getters_answer(rb, records):
    # The funds check reads the session's own frozen getters' answers over every working order:
    # the available funds it reports are the balance less exactly those.
    rb.__class__ = type("OwnFrozen", (OwnFrozenGetters, type(rb)), {})
    table = rb._ProductPropertyDict
    for iid in ("rb2505", "m2505", "m2509", "sc2503"):
        table[iid].update(MARGIN_RATES, **COMMISSION_RATES)
    _working(rb, 1, "rb2505", "SHFE", "0", "0", 2, 3301.0)
    _working(rb, 2, "m2505", "DCE", "1", "0", 3, 2951.5)
    _working(rb, 3, "rb2505", "SHFE", "1", "3", 1, 3302.0)
    _working(rb, 4, "m2509", "DCE", "0", "1", 4, 2981.0)
    _working(rb, 5, "sc2503", "INE", "1", "0", 1, 561.3)
    _working(rb, 6, "rb2505", "SHFE", "0", "0", 5, 3299.5)
    if records == "no margin rates on closes":
        for k in MARGIN_RATES:
            del table["m2509"][k]
    elif records == "no rates on one":
        for k in list(MARGIN_RATES) + list(COMMISSION_RATES):
            del table["sc2503"][k]
        rb.commission["sc2503"] = dict(COMMISSION_RATES, OpenRatioByVolume=2.0)
    elif records == "an option":
        table["m2505-C-3000"].update(FixedMargin=1600.0, MiniMargin=1100.0, **COMMISSION_RATES)
        _working(rb, 7, "m2505-C-3000", "DCE", "1", "0", 2, 50.5)
    rb._AccountDict.update(account(Balance=100.0))
    result = rb.insert_order(order())
    margins, commissions = rb.get_frozen_margin("", True), rb.get_frozen_commission("", True)
    assert margins > 0 and commissions > 0
    available = float(re.search("可用资金:([^,]+),", result).group(1))
    assert available == 100.0 - margins - commissions, result


def test_own_frozen_amounts_follow_the_rates_their_records_hold_now(rb):
    # Between orders the records' rates change in place, a record is replaced and a record loses a
    # rate: each order's funds check counts the rates the records hold at that order.
    rb.__class__ = type("OwnFrozen", (OwnFrozenGetters, type(rb)), {})
    table = rb._ProductPropertyDict
    for iid in ("rb2505", "m2505", "sc2503"):
        table[iid].update(MARGIN_RATES, **COMMISSION_RATES)
    _working(rb, 1, "rb2505", "SHFE", "0", "0", 2, 3301.0)
    _working(rb, 2, "m2505", "DCE", "1", "0", 3, 2951.5)
    _working(rb, 3, "sc2503", "INE", "1", "0", 1, 561.3)
    rb._AccountDict.update(account(Balance=100.0))

    def available():
        result = rb.insert_order(order())
        return float(re.search("可用资金:([^,]+),", result).group(1))

    def expected():
        return 100.0 - rb.get_frozen_margin("", True) - rb.get_frozen_commission("", True)

    seen = [available()]
    assert seen[-1] == expected()
    assert available() == seen[-1]  # nothing changed: the same figure
    changes = [
        lambda: table["m2505"].update(ShortMarginRatioByMoney=0.2),
        lambda: table["rb2505"].update(OpenRatioByVolume=7.5),
        lambda: table.update(sc2503=dict(table["sc2503"], ShortMarginRatioByMoney=0.3)),
        lambda: table["rb2505"].pop("LongMarginRatioByMoney"),  # now from the rate getter
        lambda: table["rb2505"].update(LongMarginRatioByMoney=0.05),
    ]
    for change in changes:
        change()
        seen.append(available())
        assert seen[-1] == expected()
        assert seen[-1] != seen[-2]


class OwnRateGetters(OwnFrozenGetters):
    """The session's own rate and quote getters too: an order's rates come from its instrument
    record, its quote from the quote book."""

    get_symbol_marginrate = vantrel.TraderApi.get_symbol_marginrate
    get_symbol_commission = vantrel.TraderApi.get_symbol_commission
    get_quote = vantrel.TraderApi.get_quote


def test_an_order_is_costed_at_what_its_record_holds_now(rb):
    # A working order on the same instrument has the frozen amounts read its record; between
    # orders the record's multiplier and opening rates change in place: each order is costed at
    # what the record holds at that order.
    pending, desk = {}, type(rb)

    def get_position(self, InstrumentID="", block=True, _ctp=None):
        # Asked while the order is checked, after its rates were looked at: a change pending is
        # made to the record now.
        record.update(pending)
        pending.clear()
        return desk.get_position(self, InstrumentID, block, _ctp)

    rb.__class__ = type("OwnRates", (OwnRateGetters, desk), {"get_position": get_position})
    record = rb._ProductPropertyDict["rb2505"]
    record.update(MARGIN_RATES, **COMMISSION_RATES)
    rb._Quote["rb2505"] = rb.quotes["rb2505"]
    _working(rb, 1, "rb2505", "SHFE", "0", "0", 2, 3301.0)
    rb._AccountDict.update(account(Balance=100.0))

    def cost():
        result = rb.insert_order(order(Volume=2))
        return float(re.search("下单保证金/权利金([^,]+),下单参数", result).group(1))

    def expected():
        m = record["VolumeMultiple"]
        commission = 2 * (3300.0 * m * record["OpenRatioByMoney"] + record["OpenRatioByVolume"])
        return 0.0 + (0.0 + commission + 2 * (3300.0 * m * 0.0625 + 0.0))

    assert cost() == expected()
    changes = [{"OpenRatioByVolume": 7.5}, {"OpenRatioByMoney": 0.0003}, {"VolumeMultiple": 5}]
    for change in changes:
        before = cost()
        assert before == expected()
        record.update(change)
        assert cost() == expected() != before
    # the same changes made while an order is checked
    for change in ({"OpenRatioByVolume": 1.5}, {"OpenRatioByMoney": 0.0002}, {"VolumeMultiple": 8}):
        before = cost()
        assert before == expected()
        pending.update(change)
        assert cost() == expected() != before
        assert not pending


@pytest.mark.parametrize("last,upper,expected_price", [
    (3400.0, 3564.0, 3400.0),   # last price inside the limits
    (3564.0, 3564.0, 3564.0),   # at the limit: still used
    (NAN, 3564.0, 3290.0),      # no last price: the previous settlement
    (3600.0, 3564.0, 3290.0),   # outside the limits: the previous settlement
])
def test_market_order_estimate_price(rb, last, upper, expected_price):
    rb.quotes["rb2505"].update(LastPrice=last, UpperLimitPrice=upper)
    rb._AccountDict.update(account(Balance=0.0))
    margin = 2 * expected_price * 10 * 0.0625 + 2 * 2.5
    assert funds_text(0.0, margin) in rb.insert_order(order(Volume=2, LimitPrice=None))


def test_an_overriding_quote_getter_is_asked_for_the_order_and_for_its_leg(rb):
    assert isinstance(rb.insert_order(order()), dict)
    assert [c for c in rb.calls if c[0] == "get_quote"] == [("get_quote", "rb2505")] * 2


def test_the_own_quote_getter_prices_the_leg_from_the_quote_book(rb):
    rb.__class__ = type("OwnQuote", (type(rb),), {"get_quote": vantrel.TraderApi.get_quote})
    rb._Quote["rb2505"] = dict(rb.quotes["rb2505"], LastPrice=3400.0)
    rb._AccountDict.update(account(Balance=0.0))
    # 2 * 3400 * 10 * 0.0625 + 2 * 2.5 = 4255: the book's last price, not the stand-in's 3300
    assert funds_text(0.0, 4255.0) in rb.insert_order(order(Volume=2, LimitPrice=None))
    assert [c for c in rb.calls if c[0] == "get_quote"] == []


def test_sent_order_dict_after_the_send(rb):
    o = order(Volume=2, ReqID=7, reqfuncname="insert_order")
    result = rb.insert_order(o)
    (oid, rec), = result.items()
    assert oid == o["order_id"] == "1_1001_%s" % o["OrderRef"]
    assert rec is rb._OrderDict[oid] and rec["OrderStatus"] == "a"
    assert o["wait_return"] is True and "_signal_quote" not in o and o["ReqID"] == 7
    assert sent_orders(rb)[0].VolumeTotalOriginal == 2


def test_ctp_error_skips_funds_and_positions(rb):
    rb._AccountDict.update(account(Balance=0.0))
    for flag, expected in ((True, dict), (False, str), (0, str)):
        rb.calls.clear()
        result = rb.insert_order(order(Volume=2, ctp_error=flag))
        assert isinstance(result, expected), result
        if flag:
            assert rb.calls == [("get_quote", "rb2505")]


def test_option_buyer_pays_the_premium_seller_the_margin(desk):
    opt = "m2505-C-3000"
    desk.option_margin[opt] = (1600.0, 1100.0)
    desk._AccountDict.update(account(Balance=1000.0))
    # premium: 2 lots * 50.0 * 10 = 1000.0
    assert isinstance(desk.insert_order(order(InstrumentID=opt, ExchangeID="DCE", LimitPrice=50.0,
                                              Volume=2)), dict)
    # seller: 2 * max(50 * 10 + 1600, 1100) = 4200
    result = desk.insert_order(order(InstrumentID=opt, ExchangeID="DCE", LimitPrice=50.0, Volume=2,
                                     Direction="Sell"))
    assert funds_text(1000.0, 4200.0) in result
    assert ("get_option_marginrate", opt, 50.0, True) in desk.calls
    assert ("get_option_commission", opt, True) in desk.calls
    assert ("get_option_magin", opt, 50.0, False) in desk.calls


def test_combination_legs_are_costed_together_each_on_its_side(desk):
    # m2505 long 1/16, m2509 short 1/8 (its long rate would be tiny); each leg at its own last price
    desk._Position["m2505"] = position(margin_rate_long=0.0625, margin_rate_short=0.5)
    desk._Position["m2509"] = position(margin_rate_long=0.001, margin_rate_short=0.125)
    leg1 = 2950.0 * 10 * 0.0625          # 1843.75
    leg2 = 2980.0 * 10 * 0.125           # 3725.0
    combo = order(InstrumentID="SP m2505&m2509", ExchangeID="DCE", LimitPrice=-30.0)
    desk._AccountDict.update(account(Balance=leg1 + leg2))
    assert isinstance(desk.insert_order(dict(combo)), dict)
    desk._AccountDict.update(account(Balance=leg1 + leg2 - 1))
    # each leg alone would fit; together they do not
    assert funds_text(leg1 + leg2 - 1, leg1 + leg2) in desk.insert_order(dict(combo))
    legs = [c[1] for c in desk.calls if c[0] == "get_quote"]
    assert legs[-3:] == ["SP m2505&m2509", "m2505", "m2509"]


@pytest.mark.parametrize("iid,exchange,direction,offset,held,closable,words", [
    ("rb2505", "SHFE", "Sell", "Close", {"pos_long_his": 3, "pos_long_today": 9, "long_frozen_his": 1}, 2, "多头平昨仓数量超过可用昨持仓量,可用:"),
    ("rb2505", "SHFE", "Sell", "CloseToday", {"pos_long_his": 9, "pos_long_today": 3, "long_frozen_today": 1}, 2, "多头平今仓数量超过可用今持仓量,可用:"),
    ("sc2503", "INE", "Buy", "Close", {"pos_short_his": 4, "pos_short_today": 9, "short_frozen_his": 0}, 4, "空头平昨仓数量超过可用昨持仓量,可用:"),
    ("sc2503", "INE", "Buy", "CloseToday", {"pos_short_his": 9, "pos_short_today": 2, "short_frozen_today": 1}, 1, "空头平今仓数量超过可用今持仓量,可用:"),
    ("m2505", "DCE", "Sell", "Close", {"pos_long": 5, "long_frozen_today": 2}, 3, "多头平仓数量超过可用持仓量,可用:"),
    ("m2505", "DCE", "Sell", "CloseToday", {"pos_long": 5, "long_frozen_today": 2}, 3, "多头平仓数量超过可用持仓量,可用:"),
    ("SR505", "CZCE", "Buy", "Close", {"pos_short": 2}, 2, "空头平仓数量超过可用持仓量,可用:"),
])
def test_closable_volume(desk, iid, exchange, direction, offset, held, closable, words):
    desk._Position[iid] = position()
    frozen = {k: v for k, v in held.items() if "frozen" in k}
    desk.frozen[iid] = {**{"short_frozen_today": 0, "long_frozen_today": 0, "short_frozen_his": 0,
                           "long_frozen_his": 0}, **frozen}
    desk._Position[iid].update({k: v for k, v in held.items() if "frozen" not in k})
    price = desk.quotes[iid]["LastPrice"]
    fits = order(InstrumentID=iid, ExchangeID=exchange, Direction=direction, Offset=offset,
                 Volume=closable, LimitPrice=price)
    assert isinstance(desk.insert_order(fits), dict)
    over = dict(fits, Volume=closable + 1)
    result = desk.insert_order(over)
    assert re.match(STAMP + " -报单" + re.escape(":%s%s%d,报单参数:" % (iid, words, closable)),
                    result), result
    # the frozen contracts were merged into the cached record itself
    for k, v in frozen.items():
        assert desk._Position[iid][k] == v


def test_combination_close_second_leg_on_the_other_side(desk):
    desk._Position["m2505"] = position(pos_short=1)    # buying the spread closes leg 1's short
    desk._Position["m2509"] = position(pos_long=1)     # and leg 2's long
    combo = order(InstrumentID="SP m2505&m2509", ExchangeID="DCE", LimitPrice=-30.0, Offset="Close")
    assert isinstance(desk.insert_order(dict(combo)), dict)
    desk._Position["m2509"] = position(pos_short=1)
    result = desk.insert_order(dict(combo))
    assert ":m2509多头平仓数量超过可用持仓量,可用:0" in result


@pytest.mark.parametrize("leg_quote,ok", [
    ({}, True),
    ({"AskPrice1": 5950.0, "BidPrice1": 5950.0}, False),   # no spread between bid and ask
    ({"AskPrice1": NAN}, False),
    ({"BidPrice1": NAN}, False),
    ({"AskPrice1": 6367.0}, False),                        # ask above the upper limit
    ({"BidPrice1": 6366.0, "AskPrice1": 6366.0, "UpperLimitPrice": 6366.0}, False),
    # A side without a value: the API's no-value mark, or an empty cell of a recorded quote.
    ({"AskPrice1": 1.7976931348623157e308}, False),
    ({"BidPrice1": 1.7976931348623157e308}, False),
    ({"AskPrice1": None}, False),
    ({"BidPrice1": None}, False),
])
def test_czce_combination_needs_two_sided_leg_quotes(desk, leg_quote, ok):
    desk._Position["SR505"] = position(pos_long=3)
    desk._Position["SR509"] = position(pos_short=3)
    desk.quotes["SR509"].update(leg_quote)
    # a closing order: the test applies to closing orders too
    result = desk.insert_order(order(InstrumentID="SPD SR505&SR509", ExchangeID="CZCE",
                                     LimitPrice=-50.0, Direction="Sell", Offset="Close"))
    if ok:
        assert isinstance(result, dict), result
    else:
        assert ":CZCE的组合合约子合约SR509双边无报价或停板不允许报单,报单参数:" in result


def test_missing_leg_snapshot_is_refused_in_words(desk):
    desk.quotes.pop("m2509")
    result = desk.insert_order(order(InstrumentID="SP m2505&m2509", ExchangeID="DCE",
                                     LimitPrice=-30.0))
    assert "获取合约行情快照失败" in result and "m2509" in result and sent_orders(desk) == []


def test_combination_id_without_two_legs_is_a_caller_error(desk):
    desk._ProductPropertyDict["SP bad"] = dict(desk._ProductPropertyDict["SP m2505&m2509"],
                                               InstrumentID="SP bad")
    desk.quotes["SP bad"] = dict(desk.quotes["SP m2505&m2509"], InstrumentID="SP bad")
    with pytest.raises(ValueError):
        desk.insert_order(order(InstrumentID="SP bad", ExchangeID="DCE", LimitPrice=-30.0))
