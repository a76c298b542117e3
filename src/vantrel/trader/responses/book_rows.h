// A book's records read into C++ values (with the GIL) and a CSV file's text formed from them
// (without it), as the polars writer gives a table framed from the records: the order file, the
// trade files and the position file share the reading, and the writers that read their books in
// slices share the slice.
#pragma once
#include <nanobind/nanobind.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "trader/responses/csv_text.h"

namespace nb = nanobind;

namespace vantrel::trader::responses {

// One value appended to `row` as the file writes it; kOther when this writer does not form it (a
// number or text of a subclass, or any with the fast paths off: the table then goes the general
// way).
csv::Kind read_cell(PyObject* value, csv::Values& row);
// A field name as a column's; false for a key the file cannot name.
bool column_name(PyObject* key, std::string_view& out);

// The columns a book's rows hold, by number, and each row's columns in its own key order
// (a shape, numbered too: most records of a book share one).
struct BookColumns {
  std::unordered_map<std::string, int> ids;
  std::vector<std::string> names;
  std::map<std::vector<int>, int> shape_ids;
  std::vector<std::vector<int>> shapes;
  int column(std::string_view name);
  int shape(std::vector<int> cols);
};

// A record as a trade file writes it, with what its row's place in the file is decided by.
struct BookRow {
  csv::Values cells;
  int shape = -1;
  bool ok = false;  // a dict whose every field this writer forms (and, for a trade file, orders)
  std::string key;  // trade.csv: its instrument, side and trade id (one row each)
  std::int64_t when = 0;  // trade.csv: its date and time, in their order
  std::array<std::int64_t, 4> numbers{};  // a detail file: the numbers it is sorted by
};

// The record read into `row` (with the GIL); false (and `row.ok` false) when it is no dict or
// holds a field this writer does not form.
bool read_book_row(BookColumns& columns, PyObject* record, BookRow& row);
// The file's text from the rows read (no GIL needed): the columns in their order of first
// appearance over `rows`, each typed from all its values, and the lines of `order` (places in
// `rows`; every row when null). False when a row is not ok or a column's mix of types is one
// this writer does not form.
bool form_book_text(const BookColumns& columns, const std::vector<const BookRow*>& rows,
                    const std::vector<size_t>* order, std::string& out);

// A writer that reads a book in slices lets go of the GIL and data_lock between them: each slice
// reads records for at most kSliceTime, and at most `most` records when the session sets a bound
// (the tests' way to see several slices in a small book).
constexpr auto kSliceTime = std::chrono::milliseconds(2);
struct Slice {
  explicit Slice(long long most)
      : most(most), until(std::chrono::steady_clock::now() + kSliceTime) {}
  bool more() {
    ++read;
    return (most <= 0 || read < most) && std::chrono::steady_clock::now() < until;
  }
  long long most, read = 0;
  std::chrono::steady_clock::time_point until;
};
// The session's bound on a slice's records (the attribute `name`), 0 for none.
long long slice_records(nb::handle self, const char* name);

}  // namespace vantrel::trader::responses
