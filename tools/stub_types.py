"""The Python types of the native modules' parameters and returns, for the .pyi stubs.

A native method takes and returns Python objects, so its own signature says `object` everywhere.
tools/gen_stubs.py writes each method from the built module's method table and takes the types
from here: a parameter by its name (the sessions use one name for one kind of value throughout),
a return by its method's name. A public method whose parameter or return has no type here fails
the stub step of the build, and so does an entry here that names nothing the build holds, so
this table cannot drift from the code either.
"""
from __future__ import annotations

# Everything a session takes as a channel: it only calls put (and get on its command channels).
# The owner's mapping and list of channels are read only, so any mapping and sequence will do.
CHANNEL = "_Channel"
PRELUDE = f'''from collections.abc import Callable, Mapping, Sequence
from typing import Any, Protocol

import polars
from tarvesk.backtest import BackTest
from tarvesk.weftchannel import ThreadChan, WorkThread
from tarvesk.weftstruct import Account, InstrumentProperty, Order, Position, Quote, Trade


class {CHANNEL}(Protocol):
    """A channel of the owner: ThreadChan, ProcessChan, queue.Queue or anything with put and get."""

    def put(self, item: Any, /) -> Any: ...

    def get(self, *args: Any, **kwargs: Any) -> Any: ...
'''

# Parameters by name, in every function and method of the native modules.
PARAMS = {
    # constructors
    "BrokerID": "str", "UserID": "str", "Password": "str", "AppID": "str", "AuthCode": "str",
    "TradeFrontAddr": "str | list[str] | None", "MdFrontAddr": "str | list[str] | None",
    "backtest": "BackTest | None", "PrivateTopic": "int", "PublicTopic": "int",
    "_FTDmaxsize": "dict[str, int]", "Reqqueue": f"{CHANNEL} | None", "Orderqueue": f"{CHANNEL} | None",
    "Notify": f"Mapping[str, {CHANNEL}]", "OnRspqueue": f"{CHANNEL} | None", "Msgqueue": f"{CHANNEL} | None",
    "MarketDataqueue": f"Sequence[{CHANNEL}]", "Subscribequeue": f"{CHANNEL} | None",
    "quote_queue": f"{CHANNEL} | None", "VTexception_queue": f"{CHANNEL} | None", "s": "str",
    "flowfile": "str", "ProductionMode": "bool", "bIsUsingUdp": "bool", "bIsMulticast": "bool",
    "kwargs": "Any",
    # look-ups and queries
    "InstrumentID": "str", "i": "dict[str, Any]", "block": "bool", "_ctp": "bool | None",
    "to_dicts": "bool", "OrderStatus": "str", "CombOffsetFlag": "str", "Direction": "str",
    "OrderMemo": "str", "order_id": "str", "trade_id": "str", "TradeID": "str",
    "InputPrice": "float | None", "UnderlyingPrice": "float", "HedgeFlag": "str",
    "CombInstrumentID": "str", "best_price": "bool", "ExchangeID": "str | list[str]",
    "ProductID": "str", "ProductClass": "str", "OptionsType": "str",
    "min_expire_rest_days": "int", "max_expire_rest_days": "int", "UnderlyingInstrID": "str",
    "underlying_price": "float", "price_level": "int", "group_option": "list[polars.DataFrame]",
    "quote": "dict[str, Any]", "price": "float | None", "quote_leg1": "dict[str, Any]",
    "quote_leg2": "dict[str, Any]", "dividend": "float", "divisor": "float",
    "InstrumentIDList": "list[str]",
    # frames
    "df": "polars.DataFrame", "df1": "polars.DataFrame", "df2": "polars.DataFrame",
    "date_col": "str", "time_col": "str", "data_list": "list[dict[str, Any]]",
    "trade_or_pos": "str", "col_name": "str", "value": "Any", "operator": "str",
    # requests, answers and callbacks (the CTP records of the binding are untyped)
    "reqfuncname": "str", "kw": "dict[str, Any]", "data": "Any", "rtn": "bool | str",
    "rsp": "Any", "prspinfo": "Any", "reqfunc": "str", "nRequestID": "int | None",
    "bIsLast": "bool | None", "nReason": "int", "nTimeLapse": "int",
    # module functions
    "front_addresses": "list[str]", "timeout": "float | None", "max_workers": "int",
    "e": "Any", "logfile": "str", "_print": "bool", "sf": "str",
    "host": "str", "port": "int", "timeout_sec": "float", "q": "Any",
    "coro": "Any", "future": "Any", "func": "Callable[..., Any]", "args": "Any", "kws": "Any",
    # the thread channel
    "item": "Any", "channels": "ThreadChan", "maxsize": "int | None", "maxlen": "dict[str, int] | None", "record": "dict[str, Any]",
}

# Parameters of callbacks named for the CTP record they carry (pRspInfo, pOrder, ...).
RECORD_PARAM_PREFIX = "p"

# Returns by method or function name; "Class.name" where one class's method differs.
RETURNS = {
    "insert_order": "dict[str, Order] | str",
    "cancel_order": "dict[str, str] | str",
    "TraderBackTestApi.insert_order": "dict[str, Order] | str",
    "get_position": "Position | dict[str, Position]",
    "get_position_ctp": "Position | dict[str, Position]",
    "get_comb_position": "Position | dict[str, Any]",
    "get_account": "Account",
    "get_account_ctp": "dict[str, Any] | None",
    "get_quote": "dict[str, Any] | None",
    "get_market_data": "dict[str, Any] | None",
    "get_symbol_info": "InstrumentProperty | list[dict[str, Any]] | polars.DataFrame",
    "get_symbols_info": "polars.DataFrame",
    "get_symbol_option": "list[polars.DataFrame]",
    "get_option": "dict[str, Any]",
    "get_symbol_trade": "list[Trade]",
    "get_symbol_order": "list[Order]",
    "get_trade_of_order": "list[Trade]",
    "get_id_order": "Order | list[Order]",
    "get_order_of_trade": "Order | dict[str, Any]",
    "get_symbol_trade2": "list[dict[str, Any]]",
    "get_symbol_order2": "list[dict[str, Any]]",
    "get_trade_of_order2": "list[dict[str, Any]]",
    "get_order_risk": "dict[str, Any]",
    "get_order_risk2": "dict[str, Any]",
    "get_frozen_pos": "dict[str, Any]",
    "get_frozen_pos2": "dict[str, Any]",
    "get_frozen_margin": "float",
    "get_frozen_margin2": "float",
    "get_frozen_commission": "float",
    "get_frozen_commission2": "float",
    "get_pos_margin": "float",
    "get_trade_commission": "float",
    "get_trade_commission2": "float",
    "get_symbol_marginrate": "dict[str, Any]",
    "get_symbol_commission": "dict[str, Any]",
    "get_option_marginrate": "dict[str, Any]",
    "get_option_commission": "dict[str, Any]",
    "get_option_royalty": "float",
    "get_option_magin": "float",
    "get_comb_action_pos": "dict[str, Any]",
    "insert_comb_action": "bool | None",
    "qry_comb_leg": "set[str] | None",
    "qry_symbol_comb_uncomb": "dict[str, Any]",
    "spread_price": "dict[str, Any]",
    "check_price": "bool",
    "is_multiple_of_decimal": "bool",
    "backtest_quote": "None",
    "sendreq": "Any",
    "sort_by_datetime": "polars.DataFrame",
    "sort_by_datetime_and_tradeid": "list[dict[str, Any]]",
    "sort_by_date": "polars.DataFrame",
    "align_and_vstack": "polars.DataFrame",
    "filter_with_auto_cast": "polars.Expr",
    "select_fastest_front": "list[str]",
    "submit_async_task": "Any",
    "async_wrapper": "Any",
    # the thread channel
    "get": "Any", "get_nowait": "Any", "__next__": "Any", "__iter__": "ThreadChan",
    "maxlen": "dict[str, int] | None",
}

# Instance attributes the sessions set in their constructors that an owner uses: the stop sequence
# (put on _exception_queue, join exception and every thread) and the back-test's replay thread.
_STOP = {"_exception_queue": "ThreadChan", "exception": "WorkThread", "threads": "list[WorkThread]"}
ATTRIBUTES = {
    "TraderApi": _STOP,
    "MdApi": _STOP,
    "TraderBackTestApi": {**_STOP, "testquote": "WorkThread"},
    "MdBackTestApi": {"threads": "list[WorkThread]"},
}

# The stubs' class documentation where the class's own text (shared with the live class) would
# tell an editor's reader about the wrong session.
CLASS_DOCS = {
    "TraderBackTestApi": (
        "The back-test trading session: the live session's books, order checks and look-ups over a\n"
        "tarvesk.backtest.BackTest's recorded quotes, replayed one row at a time in lockstep with the\n"
        "owner. Order and query commands go on Reqqueue and are answered on Notify['ans_queue']; each\n"
        "quote arrives on Notify['quote_queue'], the end as {'backtestfinished': ...}. Orders fill at\n"
        "once at their limit price; the results are written to the driver's result_file. Stop it with\n"
        "_exception_queue.put(...), then join exception and every thread of threads."),
}
