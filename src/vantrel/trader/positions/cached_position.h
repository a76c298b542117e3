// Order entry's read of a cached position: cached_position_held (positions.h) with the record's
// margin ratios handed over when they are known without reading the record.
#pragma once
#include <nanobind/nanobind.h>

#include "trader/positions/positions.h"

namespace vantrel::trader::positions {
namespace nb = nanobind;

// The margin ratios of a position record: margin_rate_long, margin_rate_short,
// margin_volume_long and margin_volume_short, in this order.
struct PositionRates {
  nb::object fields[4];
};
// cached_position_held(self, id, out), with the record's margin ratios as they stand put in
// `rates` when they are known without reading the record (left empty otherwise).
bool cached_position_held(nb::handle self, nb::handle id, nb::object& out, PositionRates* rates);

}  // namespace vantrel::trader::positions
