/*
 * Pairs method names with docstring texts fixed at compile time and looks them up by a linear
 * scan. The one caller in these headers is make_method in methods.h: while a function is being
 * registered without a text among its extras, it asks method_doc for the name and hands the result
 * to nanobind as the docstring. A null answer makes it register the function without one. Real
 * methods and placeholders both pass through make_method, so a placeholder shows the same help
 * text as the method that later replaces it. The table is constant and nothing here touches Python
 * objects, so a lookup needs no set-up beforehand and leaves no state behind.
 */
#pragma once
// What the public session methods return, in one table, so that help(TraderApi) tells a user what
// each call gives back. A method registered with a docstring of its own keeps it; the live and
// back-test twins share a name and so share the text.
#include <cstring>

namespace vantrel {
namespace method_docs_detail {

// One row of the table. It must stay an aggregate of literal types, because kDocs builds its rows
// by brace initialisation in a constant expression. Both pointers refer to string literals, which
// live as long as the program, so a row owns nothing and its pointers may be handed out freely.
struct MethodDoc {
  // The lookup key, which must be spelled exactly as the name given to def_method or
  // def_placeholder: the comparison is by bytes, so case and underscores count. It must not be
  // null, since strcmp reads it without a check. A misspelt key raises no error; the method simply
  // ends up without this text.
  const char* name;
  // The text method_doc returns unchanged. It is written for the Python user, so it names
  // parameters as the Python signature does. Null here would look to make_method the same as a
  // name that is absent.
  const char* doc;
};

// The array takes its size from its rows, so adding one needs no count elsewhere, and `inline`
// lets several source files include the header and share a single table. Order matters only for a
// repeated name: the first row wins and a later one is never reached. The compiler joins
// neighbouring literals with nothing between them, so each piece that breaks between words must
// carry its own space: "files it in the " "request " "table and queues" reads correctly only
// because of those trailing spaces.
inline constexpr MethodDoc kDocs[] = {
    {"Release",
     "Releases the CTP API object of the session and waits for its threads. Returns None."},
    {"sendreq",
     "Builds the CTP request `reqfuncname` from the record `kw`, numbers it, files it in the "
     "request "
     "table and queues it for its sender. Returns the record as queued."},
    {"init_notify",
     "Body of the connection watchdog: reports a time-out on the exception channel when the first "
     "connection does not come. Returns None."},
    {"exception_thread_td",
     "Body of the exception thread: on the first report stops every worker, puts \"exception\" on "
     "the owner's exception channel, writes PositionTest.json and releases the API. Returns None."},
    {"exception_thread_md",
     "Body of the exception thread of the market-data session: logs the first report and stops the "
     "workers. Returns None."},
    {"log_json",
     "Writes the positions and the account to PositionTest.json in the log folder. Returns None."},
    {"ReqBack",
     "Puts a deep copy of `data` on one of the owner's Notify channels "
     "(\"rtn_queue\"/\"quote_queue\" "
     "when `rtn` is True, \"ans_order_queue\" when it is \"order\", else \"ans_queue\"). Returns "
     "None."},
    {"sort_by_datetime", "Returns the DataFrame sorted by its date and time columns."},
    {"sort_by_datetime_and_tradeid", "Returns the DataFrame sorted by date, time and trade id."},
    {"align_and_vstack",
     "Returns a new DataFrame: the rows of `df1` and `df2` under one column layout (the wider "
     "one's). "
     "Neither input changes."},
    {"filter_with_auto_cast",
     "Returns a polars condition comparing column `col_name` with `value` (cast to the column's "
     "type) "
     "by `operator`; it does not filter."},
    {"sort_by_date",
     "Returns the instrument DataFrame ordered by the date column `date_col` (parsed as dates), or "
     "the DataFrame unchanged when it is empty or a date is missing."},
    {"get_symbol_trade",
     "Returns the list of Trade records (copies) of `InstrumentID`, all trades when empty."},
    {"get_symbol_order",
     "Returns the list of Order records (copies) of `InstrumentID` filtered by status class, "
     "offset, "
     "direction and memo."},
    {"get_id_order",
     "Returns the Order record of `order_id`, or the list of orders matching `InstrumentID` and "
     "`OrderMemo`."},
    {"get_trade_of_order", "Returns the list of Trade records (copies) of the order `order_id`."},
    {"get_order_of_trade",
     "Returns the Order record (a copy) that the trade `trade_id` belongs to, or an empty dict "
     "while "
     "it is not known."},
    {"get_symbol_trade2",
     "Returns the trades of `InstrumentID` as a list of rows of the trade DataFrame."},
    {"get_symbol_order2",
     "Returns the orders of `InstrumentID` as a list of rows of the order DataFrame."},
    {"get_trade_of_order2",
     "Returns the trades of one order as a list of rows of the trade DataFrame."},
    {"spread_price",
     "Returns the spread quote of two legs' quotes (bid, ask and last of leg1 minus leg2)."},
    {"get_symbol_marginrate",
     "Returns the margin-rate dict of `InstrumentID`, from the cache or (with `block`) asked of "
     "the broker."},
    {"get_symbol_commission",
     "Returns the commission-rate dict of `InstrumentID`, from the cache or (with `block`) asked "
     "of the "
     "broker."},
    {"get_option_marginrate", "Returns the option margin-rate dict of `InstrumentID`."},
    {"get_option_commission", "Returns the option commission-rate dict of `InstrumentID`."},
    {"get_option_royalty", "Returns the premium of one contract of the option at `InputPrice`."},
    {"get_option_magin",
     "Returns the seller margin of one contract of the option at `InputPrice`."},
    {"get_quote",
     "Returns the instrument's quote dict (asked of the broker live; from the recorded quotes in a "
     "back-test); empty or None when the query fails."},
    {"get_market_data",
     "Returns the broker's depth-market-data snapshot dict of the instrument, empty or None on "
     "failure."},
    {"get_account_ctp",
     "Returns the trading-account dict as the broker reports it now, empty or None on failure."},
    {"get_frozen_pos",
     "Returns the contracts that working close orders hold back, by instrument and side "
     "(all instruments when `InstrumentID` is empty)."},
    {"get_frozen_pos2", "Returns the frozen positions computed over the order DataFrame."},
    {"get_pos_margin", "Returns the total margin (a number) the positions occupy."},
    {"get_frozen_margin", "Returns the margin (a number) that working open orders tie up."},
    {"get_frozen_commission", "Returns the commission (a number) that working orders tie up."},
    {"get_trade_commission",
     "Returns the commission (a number) of trade `TradeID` of `InstrumentID`."},
    {"get_trade_commission2",
     "Returns the commission (a number) of one trade, computed over the trade DataFrame."},
    {"get_position",
     "Returns the Position record of `InstrumentID`, or the dict of every position when it is "
     "empty."},
    {"get_position_ctp",
     "Returns what get_position returns (the broker-side name of the same call)."},
    {"get_account", "Returns the account dict (balance, available, margins, profits, risk)."},
    {"get_symbols_info",
     "Returns a DataFrame of the instruments matching product, exchange, class, option type and "
     "days "
     "to expiry, ordered by expiry."},
    {"get_symbol_info",
     "Returns the instrument record of `InstrumentID` (a dict, or rows as dicts with `to_dicts`), "
     "or "
     "the instrument DataFrame."},
    {"get_symbol_option",
     "Returns the list of DataFrames (calls, puts) of the options on `UnderlyingInstrID`."},
    {"get_option",
     "Returns the options picked around `underlying_price` at `price_level`, as a dict."},
    {"get_order_risk",
     "Returns the order-risk counters of `InstrumentID` (orders, cancels, refusals)."},
    {"get_comb_position",
     "Returns the Position of the combination `CombInstrumentID`, or an empty dict when none is "
     "held."},
    {"insert_comb_action",
     "Asks the exchange to combine held legs or split a combination (the dict `i`). Returns True "
     "when the exchange accepted it, None otherwise."},
    {"get_comb_action_pos",
     "Returns a copy of the combination positions cached by the last combination query."},
    {"qry_symbol_comb_uncomb",
     "Lists, for the exchanges `ExchangeID`, the combinations the account could form from its "
     "held legs and those it holds. Returns a dict of the two."},
    {"qry_comb_leg",
     "Asks the broker which combinations contain the leg named in `i`. Returns the set of "
     "combination ids, or None when the query failed."},
    {"insert_order",
     "Checks and places one order (the dict `i`). Returns {order_id: the order's record} once "
     "sent, "
     "otherwise the text saying why it was not placed."},
    {"cancel_order",
     "Cancels the working order `i[\"order_id\"]`. Returns {order_id: the sent text} once the "
     "cancel "
     "left, otherwise the refusal or error text."},
    {"is_multiple_of_decimal",
     "Returns True when `dividend` is a whole multiple of `divisor` (a price on its tick), exactly "
     "in decimal arithmetic."},
    {"get_order_risk2",
     "Returns the order-risk counters of `InstrumentID`, counted over the order DataFrame."},
    {"backtest_quote", "Returns the quote dict of the current replay step of `InstrumentID`."},
    {"check_price",
     "Returns True when the price lies within the instrument's limits and on its tick."},
};

}  // namespace method_docs_detail

// Gives the text for `name`, or null when the table has no row for it. `name` must be a non-null,
// zero-terminated string. The result points into static storage: the caller must not free it and
// may keep it. The scan runs when a method is registered, not when it is called, so its cost grows
// with the table only at that point.
inline const char* method_doc(const char* name) {
  // strcmp gives 0 only when the whole strings are equal, so a name that is the beginning of
  // another does not match it. Looking up "get_order_risk2" passes over the earlier
  // "get_order_risk" row, where the "2" meets the terminating zero, and goes on to its own row.
  for (const method_docs_detail::MethodDoc& d : method_docs_detail::kDocs)
    if (std::strcmp(d.name, name) == 0) return d.doc;
  // Having no row is an ordinary outcome, not an error: no Python exception is set, and
  // make_method falls through to its second cpp_function call, which passes no docstring. The name
  // "_checkOnRtnOrder" from the example in methods.h ends here.
  return nullptr;
}

}  // namespace vantrel
