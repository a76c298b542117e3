// Trader quote processing: the tick worker and its quote book, marking positions and the account
// to market, the spread quote of a two-leg combination and the vectorised detail profits.
#pragma once
#include <nanobind/nanobind.h>

#include <string_view>

#include "py/records.h"

namespace vantrel::trader::quotes {
namespace nb = nanobind;

// _NewQuote, spread_price and _calculate_positiondetail into the TraderApi namespace.
void add_quote_methods(nb::dict ns);
void add_detail_profit(nb::dict ns);  // _calculate_positiondetail

// The SpreadQuote of two leg quotes (any mappings with the 23 keys); raises on a missing key.
nb::dict spread_price(nb::handle leg1, nb::handle leg2);

// The two legs of a combination id: the text after its last blank, split at "&". False when the
// id does not split into exactly two ids.
bool combination_legs(nb::handle id, nb::object& leg1, nb::object& leg2);
bool is_combination(nb::handle id);

// The keys of the five book levels of a quote, level 1 first.
struct LevelKeys {
  nb::handle ask_price[5], bid_price[5], ask_volume[5], bid_volume[5];
};
const LevelKeys& level_keys();

}  // namespace vantrel::trader::quotes

namespace vantrel::trader::quotes::detail {

// Numbers of the books as doubles: floats and ints directly, anything else through __float__
// (None and texts raise TypeError, as the arithmetic on them would).
double num(nb::handle v);
// A float object for a double.
nb::object flt(double v);
// True when `v` equals the integer `code` or its one-character text ("1" and 1 alike).
bool is_code(nb::handle v, long code);
// The copy the owner receives of a push.
using rec::snapshot;
// Puts an already copied push on the owner's channel as ReqBack(data, True) would.
void deliver(nb::handle self, nb::handle copied);

// The mark-to-market step of one processed tick of a held instrument, run under data_lock by the
// tick worker. Returns the copies of the position and account pushes (sent after the lock is
// released), or false when the instrument is not held or not in the instrument table.
struct Pushes {
  nb::object position, account;
};
bool mark_to_market(nb::handle self, nb::handle quote, nb::handle id, double volume_multiple,
                    Pushes& out);

}  // namespace vantrel::trader::quotes::detail
