// The polars module, imported once by the import steps. Add the few functions the Parts call here
// (DataFrame from records, filter, with_columns, sort, vstack, read_csv, write_csv), each looked up once.
#pragma once
#include <nanobind/nanobind.h>

#include "frame/frame.h"

namespace vantrel::pl {
namespace nb = nanobind;

inline nb::handle polars() { return frame::imports().polars; }

}  // namespace vantrel::pl
