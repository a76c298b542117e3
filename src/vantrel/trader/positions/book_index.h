// The position-detail book filed by instrument, for other folders that read one instrument's lots.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace vantrel::trader::positions {
namespace nb = nanobind;

// Each instrument's records in the position-detail book, in book order, by the instrument's text
// (data_lock held). Filed again whenever the book gains, loses or replaces a record.
const std::unordered_map<std::string, std::vector<nb::object>>& detail_records(nb::handle self);

}  // namespace vantrel::trader::positions
