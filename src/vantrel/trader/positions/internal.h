// Internal to the position units: number readings and the shared set-up steps.
#pragma once
#include <string>

#include "py/methods.h"
#include "trader/books.h"
#include "trader/positions/positions.h"
#include "trader/quotes/quotes.h"

namespace vantrel::trader::positions {

using quotes::detail::flt;
using quotes::detail::num;

// The volume of a book record (an int there; a float is taken by its whole part).
long long volume_of(nb::handle v);
// A number of a book as an int or a float, as Python holds it.
booking::PosNum num_of(nb::handle v);
nb::object object_of(booking::PosNum n);

// "1"/1 call, "2"/2 put.
bool is_option(nb::handle options_type);
const char* option_class(nb::handle options_type);  // "CALL", "PUT" or "FUTURE"

// a == b, a != 0 as the host compares them.
bool equal(nb::handle a, nb::handle b);
bool nonzero(nb::handle a);

// The legs of a combination id; ValueError when it does not name exactly two.
std::pair<nb::object, nb::object> legs_of(nb::handle comb_id);

// Whether the instrument table holds the id (for a combination, both its legs).
bool computable(nb::handle self, nb::handle id);
// The position answer for an id that names no instrument: an empty dict, with a log line.
nb::object nothing(nb::handle self, nb::handle id);

// The option's input price for its margin query: its last price when quoted, else its strike.
nb::object option_input_price(nb::handle self, nb::handle id, nb::handle record);

// The rate getters of a single instrument of class `cls`; margin-rate dict and commission dict.
void single_rates(nb::handle self, nb::handle id, nb::handle record, const char* cls,
                  nb::handle block, nb::object& margin_rates, nb::object& commission);
// Futures rates of a combination's two legs; the second leg's answers only fill its cache.
void leg_rates(nb::handle self, nb::handle leg1, nb::handle leg2, nb::handle block,
               nb::object& margin_rates, nb::object& commission);
// A margin-rate dict of zeros with the first leg's own ratios (combinations with an option leg).
nb::dict zero_margin_rates(nb::handle leg1_record);

// record.update(get_frozen_pos(id)), then record.update(commission).
void merge_frozen_and_commission(nb::handle self, nb::handle record, nb::handle id,
                                 nb::handle commission);

// The PositionDetailKey of the position detail a combination leg record holds for its leg.
nb::object leg_detail_key(nb::handle leg_record);

// The mark quote of an instrument in the quote book; false when it has none.
bool quote_mark(nb::handle quotes, nb::handle id, booking::QuoteMark& out);

// Bid and ask of the spread quote made from both legs' quotes; NaN while a leg has no quote.
std::pair<double, double> spread_bid_ask(nb::handle self, nb::handle leg1, nb::handle leg2);

// Units.
void add_aggregation(nb::dict ns);  // _get_position
void add_service(nb::dict ns);      // get_position, get_position_ctp, get_account
void add_variants(nb::dict ns);     // _get_position2, _get_position3
void add_frames(nb::dict ns);       // sort_by_date, filter_with_auto_cast, instrument look-ups

}  // namespace vantrel::trader::positions
