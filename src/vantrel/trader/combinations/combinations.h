// Combinations of the live trader: the position of a two-leg combination from its legs' lots,
// combining and splitting through combination actions, the pairs that could be combined and the
// combination legs of an instrument.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

namespace vantrel::trader::combinations {
namespace nb = nanobind;

// get_comb_position, _get__comb_position, insert_comb_action, get_comb_action_pos,
// qry_symbol_comb_uncomb and qry_comb_leg into the TraderApi namespace.
void add_combination_methods(nb::dict ns);

// ---- naming combination legs ----
// A leg's row in _PositionCombineDetailDict is named by its combination number (ComTradeID), its
// OpenDate, LegID and TradeID, joined without separator. The front numbers combinations itself and
// a fill's trade return does not carry the number, so the rows a fill files carry a number of the
// session's own until an answer names their leg; the fill's row then takes the answer's name, so
// each leg has one row whichever came first.

// The key of leg row `rec` (LegID read as a whole number).
nb::str leg_key(nb::handle rec);
// With data_lock held, in the hold that filed it: the row under `key` was filed by a fill under a
// number of the session's own.
void note_leg_named_here(nb::handle self, nb::handle key);
// Whether the row under `key` still carries the session's own number: no answer has named its
// leg, so the front may know the combination by another number, or this one by another's.
bool leg_named_here(nb::handle self, const std::string& key);
// With data_lock held, before the answer's row `rec` is filed under `key` in `book`: a row a fill
// filed for the same leg (OpenDate, LegID, TradeID, instrument, combination and direction) under
// another number is moved to `key`, taking the answer's number, and the orders filed under that
// number go on under the answer's.
void take_front_name(nb::handle self, nb::handle book, nb::handle rec, nb::handle key);

}  // namespace vantrel::trader::combinations
