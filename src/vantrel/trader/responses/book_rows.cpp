// Records read into C++ values and a CSV file's text formed from them (book_rows.h).
#include "trader/responses/book_rows.h"

#include <algorithm>
#include <cstdint>

#include "py/interp.h"
#include "trader/responses/responses.h"

namespace vantrel::trader::responses {

// Appends exactly one value and one kind per call, even for a value it can't hold, so the two
// lists stay parallel. A None or refused value leaves a default cell and is told apart by its kind
// alone.
csv::Kind read_cell(PyObject* value, csv::Values& row) {
  csv::Value cell;
  csv::Kind kind = csv::Kind::kOther;
  if (value == Py_None) {
    kind = csv::Kind::kNone;
  } else if (PyBool_Check(value)) {
    kind = csv::Kind::kBool;
    cell.i = value == Py_True;
  } else if (py::exact_int(value)) {
    int overflow = 0;
    cell.i = PyLong_AsLongLongAndOverflow(value, &overflow);
    // An integer outside 64 bits sets `overflow` without raising, and becomes kOther, which makes
    // read_book_row refuse the whole record.
    kind = overflow ? csv::Kind::kOther : csv::Kind::kInt;
  } else if (py::exact_float(value)) {
    kind = csv::Kind::kFloat;
    cell.f = PyFloat_AS_DOUBLE(value);
  } else if (py::exact_str(value)) {
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(value, &len);
    // A string with a lone surrogate has no UTF-8 form: the error is dropped and the kind stays
    // kOther.
    if (!s) PyErr_Clear();
    // Offsets and lengths are kept in 32 bits, so text that would run past that is refused before
    // the casts below could cut it.
    if (s && row.texts.size() + static_cast<size_t>(len) <= UINT32_MAX) {
      kind = csv::Kind::kText;
      // Cells hold offsets, not pointers, so `texts` may move as it grows: "ab" then "cde" give at
      // 0, len 2 and at 2, len 3.
      cell.text.at = static_cast<std::uint32_t>(row.texts.size());
      cell.text.len = static_cast<std::uint32_t>(len);
      row.texts.append(s, static_cast<size_t>(len));
    }
  }
  row.values.push_back(cell);
  row.kinds.push_back(kind);
  return kind;
}

// The view borrows the key's own UTF-8 buffer, so it is good only while the key lives. An empty or
// non-string key is refused.
bool column_name(PyObject* key, std::string_view& out) {
  Py_ssize_t n = 0;
  const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &n) : nullptr;
  if (!name || n == 0) {
    PyErr_Clear();
    return false;
  }
  out = std::string_view(name, static_cast<size_t>(n));
  return true;
}

int BookColumns::column(std::string_view name) {
  auto [it, fresh] = ids.try_emplace(std::string(name), static_cast<int>(names.size()));
  if (fresh) names.emplace_back(name);
  return it->second;
}

// Field order is part of a shape: {0,1} and {1,0} get different numbers. The map keeps its own
// copy of `cols`, which leaves the vector whole for the move.
int BookColumns::shape(std::vector<int> cols) {
  auto [it, fresh] = shape_ids.try_emplace(cols, static_cast<int>(shapes.size()));
  if (fresh) shapes.push_back(std::move(cols));
  return it->second;
}

// A refused record leaves `ok` false and may leave part of its cells and some newly numbered
// columns behind, so `ok` must be checked before the cells are used.
bool read_book_row(BookColumns& columns, PyObject* record, BookRow& row) {
  row.cells = csv::Values();
  row.shape = -1;
  row.ok = false;
  if (!PyDict_Check(record)) return false;
  const auto fields = static_cast<size_t>(PyDict_Size(record));
  row.cells.values.reserve(fields);
  row.cells.kinds.reserve(fields);
  std::vector<int> cols;
  cols.reserve(fields);
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(record, &pos, &key, &value)) {
    std::string_view name;
    if (!column_name(key, name) || read_cell(value, row.cells) == csv::Kind::kOther) return false;
    // Pushed in step with the cell just read, so cell k of the row belongs to column cols[k].
    cols.push_back(columns.column(name));
  }
  row.cells.texts.shrink_to_fit();  // kept while the record stands: no spare room
  row.shape = columns.shape(std::move(cols));
  row.ok = true;
  return true;
}

// Two passes: the first settles columns and types over all rows, the second writes the lines. A
// refused row or a mixed column returns false with `out` untouched, a bad index in `order` with
// `out` partly written. No rows at all give a lone newline.
bool form_book_text(const BookColumns& columns, const std::vector<const BookRow*>& rows,
                    const std::vector<size_t>* order, std::string& out) {
  // The columns in order of first appearance (a shape met once is enough), each typed from
  // every value of every row, written or not, as a table framed whole and then cut is.
  std::vector<int> laid;
  std::vector<char> in_table(columns.names.size(), 0), shape_done(columns.shapes.size(), 0);
  std::vector<unsigned> kinds(columns.names.size(), 0);
  for (const BookRow* row : rows) {
    if (!row->ok) return false;
    const std::vector<int>& cols = columns.shapes[static_cast<size_t>(row->shape)];
    for (size_t k = 0; k < cols.size(); ++k)
      kinds[static_cast<size_t>(cols[k])] |= 1u << static_cast<unsigned>(row->cells.kinds[k]);
    if (shape_done[static_cast<size_t>(row->shape)]) continue;
    shape_done[static_cast<size_t>(row->shape)] = 1;
    for (int c : cols)
      if (!in_table[static_cast<size_t>(c)]) {
        in_table[static_cast<size_t>(c)] = 1;
        laid.push_back(c);
      }
  }
  std::vector<csv::ColumnType> types;
  // Column number to position in the header; -1 for columns known to `columns` that none of these
  // rows has.
  std::vector<int> place(columns.names.size(), -1);
  for (size_t k = 0; k < laid.size(); ++k) {
    types.push_back(csv::column_type(kinds[static_cast<size_t>(laid[k])]));
    if (types.back() == csv::ColumnType::kMixed) return false;
    place[static_cast<size_t>(laid[k])] = static_cast<int>(k);
  }
  out.clear();
  for (size_t k = 0; k < laid.size(); ++k) {
    if (k) out += ',';
    csv::append_field(out, columns.names[static_cast<size_t>(laid[k])]);
  }
  out += '\n';
  std::vector<int> where(laid.size());
  const size_t lines = order ? order->size() : rows.size();
  for (size_t i = 0; i < lines; ++i) {
    // `order` holds indexes into `rows`: {2,0} writes the third row, then the first, and leaves
    // the others out.
    const size_t r = order ? (*order)[i] : i;
    if (r >= rows.size()) return false;
    const std::vector<int>& cols = columns.shapes[static_cast<size_t>(rows[r]->shape)];
    // Rows differ in shape, so the last row's places are wiped; a column this row lacks stays -1.
    std::fill(where.begin(), where.end(), -1);
    for (size_t k = 0; k < cols.size(); ++k)
      where[static_cast<size_t>(place[static_cast<size_t>(cols[k])])] = static_cast<int>(k);
    csv::append_row(out, rows[r]->cells, where, types);
  }
  return true;
}

// A missing or non-integer attribute reads as 0, but an integer too large for 64 bits comes back
// as -1 with its error cleared.
long long slice_records(nb::handle self, const char* name) {
  PyObject* v = PyObject_GetAttrString(self.ptr(), name);
  if (!v) {
    PyErr_Clear();
    return 0;
  }
  long long n = PyLong_Check(v) ? PyLong_AsLongLong(v) : 0;
  Py_DECREF(v);
  if (n == -1 && PyErr_Occurred()) PyErr_Clear();
  return n;
}

bool book_text(nb::handle rows, std::string& out) {
  BookColumns columns;
  std::vector<BookRow> read;
  for (nb::handle r : rows)
    if (!read_book_row(columns, r.ptr(), read.emplace_back())) return false;
  // Pointers are taken only once `read` has stopped growing, since growth may move its rows.
  std::vector<const BookRow*> laid;
  laid.reserve(read.size());
  for (const BookRow& row : read) laid.push_back(&row);
  return form_book_text(columns, laid, nullptr, out);
}

}  // namespace vantrel::trader::responses
