// The trade files (trade.csv, positiondetailtrade.csv, positioncombinetrade.csv) formed from their
// books without a DataFrame. The CSV writer rewrites them every second while fills come; framing
// the whole day's trades and details for each write left the frames' memory in polars' own
// allocator, which gives little of it back, so the session grew with the day by an amount that
// changed from run to run. The rows and their order are the framing's (lazy_mirrors.cpp): one
// trade per instrument, side and trade id (the last one booked), in the time order of the fills;
// the details by open date, trade id and side. What this does not read the way the framing does
// (a value the CSV text does not form, a date, time or number it does not parse, two rows whose
// order the framing leaves open) goes the framing's way. The CSV writer keeps each record's values
// between its writes and reads again only the records that changed (kept_trade_text, below).
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <memory>
#include <thread>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "py/gil.h"
#include "py/interp.h"
#include "trader/kept_rows.h"
#include "trader/responses/book_rows.h"
#include "trader/responses/responses.h"

namespace vantrel::trader::responses {

namespace {

// A field of a record as plain text; false for a missing field or any other value.
bool field_text(PyObject* record, const char* name, std::string_view& out) {
  PyObject* v = PyDict_GetItemWithError(record, py::named(name).ptr());
  if (!v || !py::exact_str(v)) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v, &n);
  if (!s) {
    PyErr_Clear();
    return false;
  }
  out = std::string_view(s, static_cast<size_t>(n));
  return true;
}

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// A trade's date and time ("YYYYMMDD", "HH:MM:SS") as one number in their time order; false for
// any other form or an impossible date or time (the framing reads them strictly and fails there).
bool stamp(std::string_view date, std::string_view time, std::int64_t& out) {
  int y = 0, m = 0, d = 0, hh = 0, mm = 0, ss = 0;
  if (date.size() != 8 || time.size() != 8 || time[2] != ':' || time[5] != ':') return false;
  if (!digits(date, 0, 4, y) || !digits(date, 4, 2, m) || !digits(date, 6, 2, d) ||
      !digits(time, 0, 2, hh) || !digits(time, 3, 2, mm) || !digits(time, 6, 2, ss))
    return false;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1] || (m == 2 && d == 29 && !leap)) return false;
  if (hh > 23 || mm > 59 || ss > 59) return false;
  out = ((std::int64_t{y} * 10000 + m * 100 + d) * 100 + hh) * 10000 + mm * 100 + ss;
  return true;
}

// A whole number written in a text field (its blanks taken out first when `strip`), as the
// framing's integer reading gives it; false for anything else.
bool whole_number(PyObject* record, const char* name, bool strip, std::int64_t& out) {
  std::string_view s;
  if (!field_text(record, name, s)) return false;
  std::string kept;
  if (strip && s.find(' ') != std::string_view::npos) {
    for (char c : s)
      if (c != ' ') kept += c;
    s = kept;
  }
  if (s.empty() || s.size() > 18) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The fields a trade file's row is placed by, read into `row` (with the GIL): a trade's
// instrument, side and trade id and its date and time; a detail's numbers. False when a field is
// missing or not in a form read here (the framing's way then).
bool read_place(TradeBook which, PyObject* record, BookRow& row) {
  static const std::pair<const char*, bool> details[] = {
      {"OpenDate", false}, {"TradeID", true}, {"Direction", true}};
  static const std::pair<const char*, bool> combine_details[] = {
      {"OpenDate", false}, {"TradeID", true}, {"ComTradeID", true}, {"Direction", true}};
  switch (which) {
    case TradeBook::kTrades:
    case TradeBook::kTradeAnswer: {
      row.key.clear();
      for (const char* name : {"InstrumentID", "Direction", "TradeID"}) {
        std::string_view part;
        if (!field_text(record, name, part)) return false;
        row.key += std::to_string(part.size());
        row.key += ':';
        row.key += part;
      }
      row.key.shrink_to_fit();
      std::string_view date, time;
      return field_text(record, "TradeDate", date) && field_text(record, "TradeTime", time) &&
             stamp(date, time, row.when);
    }
    case TradeBook::kDetails:
    case TradeBook::kCombineDetails: {
      const bool combine = which == TradeBook::kCombineDetails;
      const auto* keys = combine ? combine_details : details;
      const size_t width = combine ? std::size(combine_details) : std::size(details);
      for (size_t k = 0; k < width; ++k)
        if (!whole_number(record, keys[k].first, keys[k].second, row.numbers[k])) return false;
      return true;
    }
  }
  return false;
}

// A record read as a trade file's row (with the GIL); `row.ok` says whether it serves.
void read_trade_row(TradeBook which, BookColumns& columns, PyObject* record, BookRow& row) {
  row.ok = py::exact_dict(record) && read_book_row(columns, record, row) &&
           read_place(which, record, row);
}

// The rows written, by their places in `rows` (no GIL needed). trade.csv: in the order of the
// fills' times (booking order between equal times), every trade or the last of each instrument,
// side and trade id. A detail file: sorted by its numbers; two rows with the same numbers have no
// order the framing promises, so false then.
bool place_rows(TradeBook which, const std::vector<const BookRow*>& rows,
                std::vector<size_t>& order) {
  order.clear();
  if (which == TradeBook::kTrades || which == TradeBook::kTradeAnswer) {
    std::unordered_map<std::string_view, size_t> last;
    if (which == TradeBook::kTrades)
      for (size_t i = 0; i < rows.size(); ++i) last[rows[i]->key] = i;
    for (size_t i = 0; i < rows.size(); ++i)
      if (which == TradeBook::kTradeAnswer || last[rows[i]->key] == i) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return rows[a]->when < rows[b]->when; });
    return true;
  }
  order.resize(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto compare = [&](size_t a, size_t b) { return rows[a]->numbers < rows[b]->numbers; };
  std::sort(order.begin(), order.end(), compare);
  for (size_t i = 1; i < order.size(); ++i)
    if (!compare(order[i - 1], order[i])) return false;
  return true;
}

// The file's text from its rows (no GIL needed); false when the framing must write it.
bool placed_text(TradeBook which, const BookColumns& columns,
                 const std::vector<const BookRow*>& rows, std::string& out) {
  for (const BookRow* row : rows)
    if (!row->ok) return false;
  std::vector<size_t> order;
  return place_rows(which, rows, order) && !order.empty() &&
         form_book_text(columns, rows, &order, out);
}

// A class of its own that orders the trades or holds the mirrors is the framing's to serve.
bool own_framing(nb::handle self, TradeBook which) {
  const bool trades = which == TradeBook::kTrades || which == TradeBook::kTradeAnswer;
  static const char* const mirrors[] = {"_TradeData", "_PositionDetailData",
                                        "_PositionCombineDetailData"};
  const char* mirror = mirrors[trades ? 0 : static_cast<size_t>(which)];
  return own_method(self, py::named(mirror)) &&
         (!trades || own_method(self, VTK("sort_by_datetime")));
}

// What the CSV writer keeps of each trade book: its rows as last read from the records.
struct KeptFile {
  KeptRows<BookRow> rows;
  BookColumns columns;
};
struct TradeFiles {
  KeptFile files[3];  // by TradeBook: trades, details, combination details
};

TradeFiles& trade_files(nb::handle self) {
  std::shared_ptr<void>& held = native(self).trade_files;
  if (!held) held = std::make_shared<TradeFiles>();
  return *static_cast<TradeFiles*>(held.get());
}

}  // namespace

bool trade_file_text(nb::handle self, TradeBook which, nb::handle book, std::string& out) {
  if (!py::exact_dict(book) || !own_framing(self, which)) return false;
  BookColumns columns;
  std::vector<BookRow> read(static_cast<size_t>(PyDict_Size(book.ptr())));
  std::vector<const BookRow*> rows;
  rows.reserve(read.size());
  PyObject *key, *record;
  Py_ssize_t pos = 0;
  for (BookRow& row : read) {
    if (!PyDict_Next(book.ptr(), &pos, &key, &record)) return false;
    read_trade_row(which, columns, record, row);
    if (!row.ok) return false;
    rows.push_back(&row);
  }
  return placed_text(which, columns, rows, out);
}

// The records that changed since the last write are read in slices, each under the GIL and
// data_lock of its own, as the order file's are (order_file.cpp, take_rows): at a burst of fills
// the books grow by thousands of trades and details a second, and reading the whole of each book
// in one hold every second held every other thread (an order call, the owner's own) for hundreds
// of milliseconds. Each book is read on its own; the text is ordered and formed with neither the
// GIL nor data_lock.
bool kept_trade_text(nb::handle self, TradeBook which, std::string& out) {
  static const char* const books[] = {"_TradeDict", "_PositionDetailDict",
                                      "_PositionCombineDetailDict"};
  const char* name = books[static_cast<size_t>(which)];
  KeptFile& f = trade_files(self).files[static_cast<size_t>(which)];
  out.clear();
  auto read = [&](PyObject* record, BookRow& row) {
    read_trade_row(which, f.columns, record, row);
  };
  auto drop = [](BookRow&) {};
  const long long most = slice_records(self, "_trade_file_slice");
  nb::object book;
  std::vector<const BookRow*> rows;
  for (bool begun = false;; py::without_gil([] { std::this_thread::yield(); })) {
    DataLock hold(self);
    nb::object now = nb::getattr(self, py::named(name));
    if (!begun || !now.is(book)) {  // a book put in place of another meanwhile is read anew
      book = std::move(now);
      if (nb::len(book) == 0) return true;  // the file stays as it was
      if (!py::exact_dict(book) || !own_framing(self, which)) return false;
      f.rows.begin(book, drop);
      begun = true;
    }
    Slice slice(most);
    if (!f.rows.step(read, drop, [&] { return slice.more(); })) continue;
    // The rows read, in book order; an entry added during the round waits for the next one.
    const std::vector<BookRow*>& all = f.rows.rows();
    rows.assign(all.begin(), all.end() - static_cast<std::ptrdiff_t>(f.rows.unread()));
    f.rows.end_round();  // the text is formed from the rows alone
    break;
  }
  if (rows.empty()) return true;
  // The rows are the writer's own: only its own next round reads into them.
  return py::without_gil([&] { return placed_text(which, f.columns, rows, out); });
}

}  // namespace vantrel::trader::responses
