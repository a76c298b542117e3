// Copying a binding record (a CThostFtdc...Field object) into a plain dict of its CTP fields.
#pragma once
#include <nanobind/nanobind.h>

namespace vantrel::rec {
namespace nb = nanobind;

// A new dict of the record's fields (attributes whose names begin with an upper-case letter), in
// name order. Records of the project's binding answer through their own `_asdict()`; any other
// binding's records are listed with dir() once per class and then read attribute by attribute.
nb::dict record_to_dict(nb::handle record);

}  // namespace vantrel::rec
