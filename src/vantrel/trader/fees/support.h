// What the fee units share: record reads as numbers, the option test, the leg ids of an id and the
// commission and margin rates of a rate dict as booking values.
#pragma once
#include <string>
#include <vector>

#include "booking/fees.h"
#include "py/methods.h"
#include "py/polars.h"
#include "trader/books.h"
#include "trader/fees/fees.h"
#include "trader/responses/responses.h"

namespace vantrel::trader::fees {

using responses::is_option_type;
using trader::is_text;
using responses::key;
using responses::num;
using responses::text;

bool empty_arg(nb::handle a);
bool contains_amp(nb::handle id);
// Alive: "1", "3" or "a".
bool is_alive(nb::handle status);
// The two legs of a combination id; ValueError when it does not name exactly two.
std::pair<nb::object, nb::object> two_legs(nb::handle id);

// The six commission ratios of a rate dict.
booking::CommissionRates commission_rates(nb::handle m);
// The six margin keys of a SymbolMarginRate.
booking::MarginRates margin_rates(nb::handle m);

// The instrument's rate dict for commissions: option or futures getter by OptionsType.
nb::object commission_of(nb::handle self, nb::handle id, nb::handle ins, nb::handle block);

// A float object.
inline nb::object flt(double v) { return nb::float_(v); }

// The values of a dict book as a list, taken under data_lock.
nb::list book_values(nb::handle self, const char* book);

// The ordering of trades, lots and combination legs (sort_by_datetime_and_tradeid). `by_type`
// puts combination legs of DCE/GFEX in the order of their combination types first.
nb::list sort_records(nb::handle self, nb::handle data_list, nb::handle mode, bool by_type = true);

void add_rate_methods(nb::dict ns);
void add_snapshot_methods(nb::dict ns);
void add_frozen_methods(nb::dict ns);
void add_ordering_methods(nb::dict ns);
void add_trade_commission_methods(nb::dict ns);

}  // namespace vantrel::trader::fees
