"""Records of the sessions: quotes, the account, positions, orders, trades and instruments.

Each record is a ``dict`` subclass, so reading, writing, membership, iteration, ``polars.DataFrame``
rows and pickling all run at the speed of a plain dict. A new record holds every field of its
kind with its default: the CTP fields in name order (text "", whole numbers 0, prices and amounts
0.0), then the keys the sessions add themselves.
"""
from __future__ import annotations

import copy as _copy
import math as _math

__all__ = ["Record", "Quote", "Account", "Position", "Order", "Trade", "InstrumentProperty"]

_NAN = _math.nan


def _ctp_fields(text: str = "", whole: str = "", real: str = "") -> dict:
    """CTP fields by kind of value, laid out in name order."""
    fields = {name: "" for name in text.split()}
    fields.update((name, 0) for name in whole.split())
    fields.update((name, 0.0) for name in real.split())
    return {name: fields[name] for name in sorted(fields)}


class Record(dict):
    """Base of the records: a dict that starts from its class's defaults."""

    __slots__ = ()
    _defaults: dict = {}
    _fresh: dict = {}  # keys whose default is a container: each record gets its own

    def __init__(self) -> None:
        dict.__init__(self, self._defaults)
        for key, factory in self._fresh.items():
            dict.__setitem__(self, key, factory())

    def update(self, other=(), /, **fields):
        """Sets every key of the mapping (or record) and of ``fields``; returns the record."""
        dict.update(self, other, **fields)
        return self

    def to_dict(self) -> dict:
        """A new plain dict of the record's keys and values."""
        return dict(self)

    def __deepcopy__(self, memo):
        new = dict.__new__(type(self))
        memo[id(self)] = new
        deepcopy = _copy.deepcopy
        for key, value in dict.items(self):
            dict.__setitem__(new, key, deepcopy(value, memo))
        return new

    def __copy__(self):
        new = dict.__new__(type(self))
        dict.update(new, self)
        return new


_DEPTH_LEVELS = range(1, 6)


class Quote(Record):
    """A tick: the CTP depth-market-data fields."""

    __slots__ = ()
    _defaults = _ctp_fields(
        text="TradingDay ExchangeID UpdateTime ActionDay InstrumentID ExchangeInstID",
        whole="Volume UpdateMillisec "
        + " ".join(f"BidVolume{i} AskVolume{i}" for i in _DEPTH_LEVELS),
        real="LastPrice PreSettlementPrice PreClosePrice PreOpenInterest OpenPrice HighestPrice "
        "LowestPrice Turnover OpenInterest ClosePrice SettlementPrice UpperLimitPrice "
        "LowerLimitPrice PreDelta CurrDelta AveragePrice BandingUpperPrice BandingLowerPrice "
        + " ".join(f"BidPrice{i} AskPrice{i}" for i in _DEPTH_LEVELS),
    )


class Account(Record):
    """The trading account: CTP trading-account fields, then the session's derived figures."""

    __slots__ = ()
    _defaults = {
        **_ctp_fields(
            text="BrokerID AccountID TradingDay CurrencyID BizType",
            whole="SettlementID",
            real="PreMortgage PreCredit PreDeposit PreBalance PreMargin InterestBase Interest "
            "Deposit Withdraw FrozenMargin FrozenCash FrozenCommission CurrMargin CashIn "
            "Commission CloseProfit PositionProfit Balance Available WithdrawQuota Reserve "
            "Credit Mortgage ExchangeMargin DeliveryMargin ExchangeDeliveryMargin ReserveBalance "
            "PreFundMortgageIn PreFundMortgageOut FundMortgageIn FundMortgageOut "
            "FundMortgageAvailable MortgageableFund SpecProductMargin SpecProductFrozenMargin "
            "SpecProductCommission SpecProductFrozenCommission SpecProductPositionProfit "
            "SpecProductCloseProfit SpecProductPositionProfitByAlg SpecProductExchangeMargin "
            "FrozenSwap RemainSwap",
        ),
        "static_balance": 0.0,
        "risk_ratio": 0.0,
        "market_balance": 0.0,
        "market_risk_ratio": 0.0,
        "float_profit": 0.0,
        "option_value": 0.0,
        # Seconds since the epoch of the last update; 0.0 is earlier than any real time.
        "local_timestamp": 0.0,
    }


class Position(Record):
    """Position summary of one instrument or combination: long side, short side, margins, rates."""

    __slots__ = ()
    _defaults = {
        "pos_long": 0,
        "pos_long_today": 0,
        "pos_long_his": 0,
        "open_price_long": _NAN,
        "position_price_long": _NAN,
        "long_frozen_today": 0,
        "long_frozen_his": 0,
        "pos_short": 0,
        "pos_short_today": 0,
        "pos_short_his": 0,
        "open_price_short": _NAN,
        "position_price_short": _NAN,
        "short_frozen_today": 0,
        "short_frozen_his": 0,
        "position_profit_long": _NAN,
        "float_profit_long": _NAN,
        "position_profit_short": _NAN,
        "float_profit_short": _NAN,
        "margin": 0.0,
        "exch_margin": 0.0,
        "margin_long": 0.0,
        "margin_short": 0.0,
        "margin_rate_long": 0.0,
        "margin_rate_short": 0.0,
        "margin_volume_long": 0.0,
        "margin_volume_short": 0.0,
        "instrument_id": "",
        "exchange_id": "",
        "InstrumentID": "",
        "ExchangeID": "",
        "ins_class": "",
        "strike_price": _NAN,
        "OpenRatioByMoney": 0.0,
        "OpenRatioByVolume": 0.0,
        "CloseRatioByMoney": 0.0,
        "CloseRatioByVolume": 0.0,
        "CloseTodayRatioByMoney": 0.0,
        "CloseTodayRatioByVolume": 0.0,
    }


class Order(Record):
    """An order: CTP order fields, then its id, its trades and their average price."""

    __slots__ = ()
    _defaults = {
        **_ctp_fields(
            text="BrokerID InvestorID OrderRef UserID OrderPriceType Direction CombOffsetFlag "
            "CombHedgeFlag TimeCondition GTDDate VolumeCondition ContingentCondition "
            "ForceCloseReason BusinessUnit OrderLocalID ExchangeID ParticipantID ClientID "
            "TraderID OrderSubmitStatus TradingDay OrderSysID OrderSource OrderStatus OrderType "
            "InsertDate InsertTime ActiveTime SuspendTime UpdateTime CancelTime ActiveTraderID "
            "ClearingPartID UserProductInfo StatusMsg ActiveUserID RelativeOrderSysID BranchID "
            "InvestUnitID AccountID CurrencyID MacAddress InstrumentID ExchangeInstID IPAddress "
            "OrderMemo",
            whole="VolumeTotalOriginal MinVolume IsAutoSuspend RequestID InstallID NotifySequence "
            "SettlementID VolumeTraded VolumeTotal SequenceNo FrontID SessionID UserForceClose "
            "BrokerOrderSeq ZCETotalTradedVolume IsSwapOrder SessionReqSeq",
            real="LimitPrice StopPrice",
        ),
        "order_id": "",
        "trades_list": None,  # replaced by a list of the record's own
        "trade_price": 0.0,
    }
    _fresh = {"trades_list": list}


class Trade(Record):
    """A trade: CTP trade fields, then the ids the sessions key trades by."""

    __slots__ = ()
    _defaults = {
        **_ctp_fields(
            text="BrokerID InvestorID OrderRef UserID ExchangeID TradeID Direction OrderSysID "
            "ParticipantID ClientID TradingRole OffsetFlag HedgeFlag TradeDate TradeTime TradeType "
            "PriceSource TraderID OrderLocalID ClearingPartID BusinessUnit TradingDay TradeSource "
            "InvestUnitID InstrumentID ExchangeInstID",
            whole="Volume SequenceNo SettlementID BrokerOrderSeq",
            real="Price",
        ),
        "FrontID_SessionID": "",
        "trade_id": "",
    }


class InstrumentProperty(Record):
    """An instrument: CTP instrument fields, then days to expiry and the instrument class.

    Rate keys are not among the defaults: their presence tells that rates are cached.
    """

    __slots__ = ()
    _defaults = {
        **_ctp_fields(
            text="ExchangeID InstrumentName ProductClass CreateDate OpenDate ExpireDate "
            "StartDelivDate EndDelivDate InstLifePhase PositionType PositionDateType "
            "MaxMarginSideAlgorithm OptionsType CombinationType InstrumentID ExchangeInstID "
            "ProductID UnderlyingInstrID",
            whole="DeliveryYear DeliveryMonth MaxMarketOrderVolume MinMarketOrderVolume "
            "MaxLimitOrderVolume MinLimitOrderVolume VolumeMultiple IsTrading",
            real="PriceTick LongMarginRatio ShortMarginRatio StrikePrice UnderlyingMultiple",
        ),
        "expire_rest_days": 0,
        "pre_expire_days": 0,
        "last_day_pre_expire_month": "",
        "ins_class": "",
    }
