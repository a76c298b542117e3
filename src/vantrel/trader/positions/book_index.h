// The position-detail book filed by instrument, for other folders that read one instrument's lots.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantrel::trader::positions {
namespace nb = nanobind;

// A record of a book under its key.
using FiledRecord = std::pair<nb::object, nb::object>;
using ById = std::unordered_map<std::string, std::vector<FiledRecord>>;

// Each instrument's records in the position-detail book with their keys, in book order, by the
// instrument's text (data_lock held). Kept as the book gains, replaces or loses records.
const ById& detail_records(nb::handle self);

}  // namespace vantrel::trader::positions
