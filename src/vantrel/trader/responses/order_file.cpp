// order.csv kept up to date at the cost of what changed: each order record is read into C++ values
// once and again only after it changes (trader/kept_rows.h), and the file's text is formed and
// written with neither the GIL nor data_lock held. A table whose values this writer does not form
// goes the way of the full framing. The DataFrame mirror _OrderData is framed when someone reads
// it after the book changed, not on every order return.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "frame/frame.h"
#include "py/gil.h"
#include "py/interp.h"
#include "trader/kept_rows.h"
#include "trader/responses/book_rows.h"
#include "trader/responses/csv_text.h"
#include "trader/responses/responses.h"

namespace vantrel::trader::responses {

namespace {

constexpr size_t kKinds = static_cast<size_t>(csv::Kind::kOther) + 1;

struct Row {
  // One per column of `shape`, in its order. Once the row's line is formed only the kinds stay,
  // in the file's shared sets (the counts of each column's kinds are taken off with them): the
  // line keeps the values, and a new schema reads the record again. Held apart from the row, and
  // let go of with its values: a row stays for every order of the day.
  std::unique_ptr<csv::Values> cells;
  int shape = 0;        // the row's columns in its own key order, interned
  int kind_set = -1;    // once the line is formed: its kinds, interned (no `cells` then)
  bool other = false;   // holds a value this writer does not form
  bool values = false;  // `cells` holds the values, not only their kinds
  // The schema the row's line in the file's text was formed under; 0 until it is formed again.
  // The line itself is kept only in that text, not a second time per row.
  unsigned long long schema = 0;
};

struct OrderFile {
  KeptRows<Row> rows;
  std::unordered_map<std::string, int> column_ids;
  std::vector<std::string> column_names;
  std::map<std::vector<int>, int> shape_ids;
  std::vector<std::vector<int>> shapes;
  std::vector<int> columns;  // the last table's columns, in order
  std::vector<csv::ColumnType> types;
  unsigned long long schema = 0;
  unsigned long long text_schema = 0;  // the schema `text` was formed under
  long long others = 0;                // rows that hold a value this writer does not form
  PyObject* mirror = nullptr;          // _OrderData
  bool mirror_stale = false;           // the book changed since the mirror was framed
  // How many cells of each kind every column holds over the kept rows, counted as rows are read
  // and dropped: a column's type is then known without walking every cell of the book.
  std::vector<std::array<long long, kKinds>> kind_counts;
  // The file's text as last formed: the rows it holds, in order, and where each row's line ends.
  // A rewrite forms the text again only from the first row that changed, moved or left: an order
  // return mostly changes the last rows, and the whole book's lines are not copied again.
  std::string text;
  // The CSV writer and a login's order answer both write the file, one at a time.
  std::mutex writing;
  std::vector<const Row*> laid;
  std::vector<size_t> ends;
  size_t header_end = 0;

  ~OrderFile() { Py_XDECREF(mirror); }  // with the GIL: the session's capsule goes with it

  int column(std::string_view name) {
    auto [it, fresh] =
        column_ids.try_emplace(std::string(name), static_cast<int>(column_names.size()));
    if (fresh) column_names.emplace_back(name);
    return it->second;
  }

  // The kinds of the formed rows. Orders mostly hold the same kinds field by field, so a formed
  // row keeps the place of its kinds here instead of a copy of its own for the rest of the day.
  static constexpr size_t kMaxKindSets = 4096;
  std::map<std::vector<csv::Kind>, int> kind_set_ids;
  std::vector<std::vector<csv::Kind>> kind_sets;

  const std::vector<csv::Kind>& kinds(const Row& row) const {
    static const std::vector<csv::Kind> none;  // a row not read yet
    if (row.kind_set >= 0) return kind_sets[static_cast<size_t>(row.kind_set)];
    return row.cells ? row.cells->kinds : none;
  }

  void share_kinds(Row& row) {
    auto it = kind_set_ids.find(row.cells->kinds);
    if (it == kind_set_ids.end()) {
      if (kind_sets.size() >= kMaxKindSets) return;  // a book of ever new kinds keeps its own
      it = kind_set_ids.emplace(row.cells->kinds, static_cast<int>(kind_sets.size())).first;
      kind_sets.push_back(row.cells->kinds);
    }
    row.kind_set = it->second;
    row.cells.reset();
  }

  void count(const Row& row, long long by) {
    const std::vector<csv::Kind>& ks = kinds(row);
    for (size_t k = 0; k < ks.size(); ++k) {
      auto c = static_cast<size_t>(shapes[static_cast<size_t>(row.shape)][k]);
      if (c >= kind_counts.size()) kind_counts.resize(c + 1);
      kind_counts[c][static_cast<size_t>(ks[k])] += by;
    }
  }

  int shape(std::vector<int> cols) {
    auto [it, fresh] = shape_ids.try_emplace(cols, static_cast<int>(shapes.size()));
    if (fresh) shapes.push_back(std::move(cols));
    return it->second;
  }
};

OrderFile& order_file(nb::handle self) {
  std::shared_ptr<void>& held = native(self).order_file;
  if (!held) held = std::make_shared<OrderFile>();
  return *static_cast<OrderFile*>(held.get());
}

// One record read into the row (with the GIL).
void read_row(OrderFile& f, PyObject* record, Row& row) {
  if (row.other) --f.others;
  f.count(row, -1);
  row.cells = std::make_unique<csv::Values>();
  row.kind_set = -1;
  csv::Values& cells = *row.cells;
  row.other = !PyDict_Check(record);
  // Kept until the line is formed: one value per field, without the spare room of growing one
  // by one (which left it nearly twice as large).
  if (!row.other) {
    cells.values.reserve(static_cast<size_t>(PyDict_Size(record)));
    cells.kinds.reserve(static_cast<size_t>(PyDict_Size(record)));
  }
  row.schema = 0;
  std::vector<int> cols;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (!row.other && PyDict_Next(record, &pos, &key, &value)) {
    std::string_view column;
    if (!column_name(key, column)) {
      row.other = true;
      continue;
    }
    if (column == "trades_list") continue;  // never in the file
    if (read_cell(value, cells) == csv::Kind::kOther) row.other = true;
    cols.push_back(f.column(column));
  }
  cells.texts.shrink_to_fit();  // kept until the line is formed: no spare room
  row.values = true;
  row.shape = f.shape(std::move(cols));
  f.count(row, 1);
  if (row.other) ++f.others;
}

// What the lines are formed from: the rows in book order, taken under data_lock.
struct Table {
  std::vector<Row*> rows;
  bool other = false;
};

// The columns in order of first appearance, each typed from all its values, into f.columns and
// f.types (a change is a new schema); false when a column's mix of types is one this writer does
// not form.
bool lay_out(OrderFile& f, const Table& t) {
  std::vector<int> columns;
  std::vector<char> in_table(f.column_names.size(), 0), shape_done(f.shapes.size(), 0);
  for (const Row* row : t.rows) {
    if (shape_done[static_cast<size_t>(row->shape)]) continue;
    shape_done[static_cast<size_t>(row->shape)] = 1;
    for (int c : f.shapes[static_cast<size_t>(row->shape)])
      if (!in_table[static_cast<size_t>(c)]) {
        in_table[static_cast<size_t>(c)] = 1;
        columns.push_back(c);
      }
  }
  std::vector<unsigned> kinds(f.column_names.size(), 0);
  for (size_t c = 0; c < kinds.size() && c < f.kind_counts.size(); ++c)
    for (size_t k = 0; k < kKinds; ++k)
      if (f.kind_counts[c][k] > 0) kinds[c] |= 1u << k;
  std::vector<csv::ColumnType> types;
  types.reserve(columns.size());
  for (int c : columns) {
    csv::ColumnType type = csv::column_type(kinds[static_cast<size_t>(c)]);
    if (type == csv::ColumnType::kMixed) return false;
    types.push_back(type);
  }
  if (columns != f.columns || types != f.types) {
    f.columns = std::move(columns);
    f.types = std::move(types);
    ++f.schema;
  }
  return true;
}

// A round of bringing the rows up to date with the book reads the records that changed in slices,
// each under the GIL and data_lock of its own, and lets go of both between them: a burst of order
// returns changes thousands of records between two writes, and reading them all in one hold kept
// every other thread (an order call among them) waiting for that long. A record is read whole
// within a slice; one that changes after it was read is written by the next round, so the file
// holds each record as one word left it. The round ends in the hold that lays out the table: the
// rows then are the rows read, in book order (an entry added during the round comes last and
// waits for the next round). A new schema forms every line again: the records formed under the
// one before are read again, in slices as well (book_rows.h: Slice, kSliceTime).
//
// Rounds of reading again for a new schema before the table goes the general way: each one reads
// the records as they then stand, which can hold kinds that lay out yet another schema.
constexpr int kLayoutTries = 3;

// The table as the round left it (GIL and data_lock held, the round's reading done): false when
// rows formed under an older schema must be read again first.
bool lay_table(OrderFile& f, Table& t) {
  const std::vector<Row*>& rows = f.rows.rows();
  t.rows.assign(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(f.rows.unread()));
  t.other = f.others > 0 || !lay_out(f, t);
  if (t.other) return true;
  for (const Row* row : t.rows)
    if (!row->values && row->schema != f.schema) return false;
  return true;
}

// What the lines are formed from, read from the book in slices; `t.other` when the book holds
// what this writer does not form. False when there is nothing to write (an empty book, or no
// book of dicts: `t.other` then says which).
bool take_rows(nb::handle self, OrderFile& f, Table& t) {
  auto read = [&](PyObject* record, Row& row) { read_row(f, record, row); };
  auto drop = [&](Row& row) {
    if (row.other) --f.others;
    f.count(row, -1);
  };
  const long long most = slice_records(self, "_order_file_slice");
  int tries = 0;
  for (bool begun = false;; py::without_gil([] { std::this_thread::yield(); })) {
    DataLock hold(self);
    if (!begun) {
      nb::object book = nb::getattr(self, VTK("_OrderDict"));
      if (!PyDict_Check(book.ptr())) {
        t.other = true;
        return false;
      }
      if (PyDict_Size(book.ptr()) == 0) return false;  // the file and the mirror stay as they were
      f.mirror_stale = true;
      f.rows.begin(book, drop);
      begun = true;
    }
    Slice slice(most);
    if (!f.rows.step(read, drop, [&] { return slice.more(); })) continue;
    const bool laid = lay_table(f, t);
    if (laid || ++tries > kLayoutTries) {
      t.other = t.other || !laid;
      f.rows.end_round();  // the lines are formed from the rows alone
      return true;
    }
    const unsigned long long laid_out = f.schema;
    f.rows.again([&](const Row& row) { return !row.values && row.schema != laid_out; });
  }
}

// The file's text into f.text (no GIL needed), under the schema take_rows laid out. Each line
// formed lets go of its row's values.
void form_text(OrderFile& f, const Table& t) {
  const std::vector<int>& columns = f.columns;
  const std::vector<csv::ColumnType>& types = f.types;
  std::vector<int> place(f.column_names.size(), -1);
  for (size_t k = 0; k < columns.size(); ++k)
    place[static_cast<size_t>(columns[k])] = static_cast<int>(k);
  std::vector<int> where(columns.size());
  // The text is kept up to the first row whose line is formed again or that is not the one laid
  // there last time; a new schema starts from the header.
  const bool header = f.text_schema != f.schema || f.text.empty();
  size_t keep = header ? 0 : std::min(f.laid.size(), t.rows.size());
  for (size_t i = 0; i < keep; ++i)
    if (t.rows[i]->schema != f.schema || f.laid[i] != t.rows[i]) keep = i;
  if (header) {
    f.text_schema = f.schema;
    f.text.clear();
    for (size_t k = 0; k < columns.size(); ++k) {
      if (k) f.text += ',';
      csv::append_field(f.text, f.column_names[static_cast<size_t>(columns[k])]);
    }
    f.text += '\n';
    f.header_end = f.text.size();
    f.laid.clear();
    f.ends.clear();
    keep = 0;
  }
  // The lines after `keep` that stay as they were are taken from the old text: where each laid
  // row's line stood, and a copy of that part of the text.
  const size_t tail_at = keep ? f.ends[keep - 1] : f.header_end;
  std::unordered_map<const Row*, size_t> old_place;
  for (size_t j = keep; j < f.laid.size(); ++j) old_place.emplace(f.laid[j], j);
  std::string tail = f.text.substr(tail_at);
  const std::vector<size_t> old_ends(f.ends.begin() + static_cast<std::ptrdiff_t>(keep), f.ends.end());
  f.text.resize(tail_at);
  f.laid.resize(keep);
  f.ends.resize(keep);
  for (size_t i = keep; i < t.rows.size(); ++i) {
    Row* row = t.rows[i];
    auto was = row->schema == f.schema ? old_place.find(row) : old_place.end();
    if (was != old_place.end()) {
      const size_t j = was->second - keep;
      const size_t from = (j ? old_ends[j - 1] : tail_at) - tail_at;
      f.text.append(tail, from, old_ends[j] - tail_at - from);
    } else {
      std::fill(where.begin(), where.end(), -1);
      const std::vector<int>& cols = f.shapes[static_cast<size_t>(row->shape)];
      for (size_t k = 0; k < cols.size(); ++k)
        where[static_cast<size_t>(place[static_cast<size_t>(cols[k])])] = static_cast<int>(k);
      csv::append_row(f.text, *row->cells, where, types);
      row->schema = f.schema;
      row->values = false;
      std::vector<csv::Value>().swap(row->cells->values);  // let go of the room, not only the size
      std::string().swap(row->cells->texts);
      f.share_kinds(*row);
    }
    f.laid.push_back(row);
    f.ends.push_back(f.text.size());
  }
  // The text's room grows by doubling, so up to half of it could stand empty all day: beyond an
  // eighth of the text more, the room is given back, at one copy of the text per eighth it grew.
  const size_t n = f.text.size();
  if (f.text.capacity() - n > n / 4 + (64 << 10)) {
    std::string fitted;
    fitted.reserve(n + n / 8);
    fitted.append(f.text);
    f.text.swap(fitted);
  }
}

// Writes the text to a file of its own and renames it into place, so a reader never finds the
// file half written. 0 on success, else the errno.
int replace_file(const std::string& path, const std::string& text) {
  std::string tmp = pl::temporary_name(path);
  FILE* out = std::fopen(tmp.c_str(), "wb");
  if (!out) return errno ? errno : EIO;
  bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  int err = ok ? 0 : (errno ? errno : EIO);
  if (std::fclose(out) != 0 && ok) {
    ok = false;
    err = errno ? errno : EIO;
  }
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno ? errno : EIO;
  }
  if (!ok) std::remove(tmp.c_str());
  return err;
}

// A failed write told as the CSV writer tells it: the books are whole, the worker goes on.
void report_failed_write(nb::handle self, const std::string& path, int err) {
  errno = err;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  nb::python_error e;
  frame::write_failed(self, e, "rtn_queue");
}

}  // namespace

bool save_order_file(nb::handle self, const std::string& path) {
  OrderFile& f = order_file(self);
  // Taken without the GIL: the writer holding it forms its text without the GIL, and needs it
  // back to finish. Never taken under data_lock, which the writer takes after it.
  std::unique_lock<std::mutex> turn(f.writing, std::defer_lock);
  py::without_gil([&] { turn.lock(); });
  Table t;
  if (!take_rows(self, f, t)) return !t.other;
  if (t.other) return false;
  // The rows are the writer's own from here on: the lines are formed and written with neither
  // the GIL nor data_lock, while the workers go on changing the books (a change is only marked,
  // for the next write).
  int err = py::without_gil([&] {
    form_text(f, t);
    return replace_file(path, f.text);
  });
  if (err) report_failed_write(self, path, err);
  return true;
}

void write_text_file(nb::handle self, const std::string& path, const std::string& text) {
  int err = py::without_gil([&] { return replace_file(path, text); });
  if (err) report_failed_write(self, path, err);
}

void mark_order_mirror(nb::handle self) { order_file(self).mirror_stale = true; }

void add_order_mirror(nb::dict ns) {
  nb::object get = nb::cpp_function([](nb::handle self) -> nb::object {
    OrderFile& f = order_file(self);
    if (f.mirror_stale) {
      DataLock hold(self);
      if (f.mirror_stale) {
        nb::object df = pl::frame_of_values(nb::getattr(self, VTK("_OrderDict")));
        Py_XSETREF(f.mirror, df.release().ptr());
        f.mirror_stale = false;
      }
    }
    if (!f.mirror) throw nb::attribute_error("_OrderData");
    return nb::borrow(f.mirror);
  });
  nb::object set = nb::cpp_function([](nb::handle self, nb::handle df) {
    OrderFile& f = order_file(self);
    Py_XSETREF(f.mirror, Py_NewRef(df.ptr()));
    f.mirror_stale = false;
  });
  ns["_OrderData"] = nb::module_::import_("builtins")
                         .attr("property")(get, set, nb::none(),
                                           "The order book as a DataFrame, framed from the "
                                           "book when read after it changed.");
}

}  // namespace vantrel::trader::responses
