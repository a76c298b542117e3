// Combinations of the live trader: the position of a two-leg combination from its legs' lots,
// combining and splitting through combination actions, the pairs that could be combined and the
// combination legs of an instrument.
#pragma once
#include <nanobind/nanobind.h>

namespace vantrel::trader::combinations {
namespace nb = nanobind;

// get_comb_position, _get__comb_position, insert_comb_action, get_comb_action_pos,
// qry_symbol_comb_uncomb and qry_comb_leg into the TraderApi namespace.
void add_combination_methods(nb::dict ns);

}  // namespace vantrel::trader::combinations
