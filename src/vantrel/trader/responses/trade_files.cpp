// The trade files (trade.csv, positiondetailtrade.csv, positioncombinetrade.csv) formed from their
// books without a DataFrame. The CSV writer rewrites them every second while fills come; framing
// the whole day's trades and details for each write left the frames' memory in polars' own
// allocator, which gives little of it back, so the session grew with the day by an amount that
// changed from run to run. The rows and their order are the framing's (lazy_mirrors.cpp): one
// trade per instrument, side and trade id (the last one booked), in the time order of the fills;
// the details by open date, trade id and side. What this does not read the way the framing does
// (a value the CSV text does not form, a date, time or number it does not parse, two rows whose
// order the framing leaves open) goes the framing's way.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "py/interp.h"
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

// The rows of trade.csv in the order of the fills' times (booking order between equal times):
// every trade, or the last of each instrument, side and trade id.
bool trade_rows(const std::vector<PyObject*>& records, bool every, std::vector<size_t>& order) {
  std::unordered_map<std::string, size_t> last;
  std::vector<std::string> keys(records.size());
  std::vector<std::int64_t> when(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    std::string& k = keys[i];
    for (const char* name : {"InstrumentID", "Direction", "TradeID"}) {
      std::string_view part;
      if (!field_text(records[i], name, part)) return false;
      k += std::to_string(part.size());
      k += ':';
      k += part;
    }
    std::string_view date, time;
    if (!field_text(records[i], "TradeDate", date) || !field_text(records[i], "TradeTime", time) ||
        !stamp(date, time, when[i]))
      return false;
    last[k] = i;
  }
  for (size_t i = 0; i < records.size(); ++i)
    if (every || last[keys[i]] == i) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return when[a] < when[b]; });
  return true;
}

// The rows of a detail file, sorted by the numbers of `keys` (each a field and whether its blanks
// are taken out). Two rows with the same numbers have no order the framing promises: false then.
bool detail_rows(const std::vector<PyObject*>& records,
                 const std::vector<std::pair<const char*, bool>>& keys,
                 std::vector<size_t>& order) {
  const size_t width = keys.size();
  std::vector<std::int64_t> numbers(records.size() * width);
  for (size_t i = 0; i < records.size(); ++i)
    for (size_t k = 0; k < width; ++k)
      if (!whole_number(records[i], keys[k].first, keys[k].second, numbers[i * width + k]))
        return false;
  order.resize(records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto compare = [&](size_t a, size_t b) {
    return std::lexicographical_compare(numbers.begin() + a * width,
                                        numbers.begin() + (a + 1) * width,
                                        numbers.begin() + b * width,
                                        numbers.begin() + (b + 1) * width);
  };
  std::sort(order.begin(), order.end(), compare);
  for (size_t i = 1; i < order.size(); ++i)
    if (!compare(order[i - 1], order[i])) return false;
  return true;
}

}  // namespace

bool trade_file_text(nb::handle self, TradeBook which, nb::handle book, std::string& out) {
  if (!py::exact_dict(book)) return false;
  const bool trades = which == TradeBook::kTrades || which == TradeBook::kTradeAnswer;
  // A class of its own that orders the trades or holds the mirrors is the framing's to serve.
  static const char* const mirrors[] = {"_TradeData", "_PositionDetailData",
                                        "_PositionCombineDetailData"};
  const char* mirror = mirrors[trades ? 0 : static_cast<size_t>(which)];
  if (!own_method(self, py::named(mirror)) ||
      (trades && !own_method(self, VTK("sort_by_datetime"))))
    return false;
  nb::list records = nb::list(book.attr(VTK("values"))());
  std::vector<PyObject*> rows;
  rows.reserve(nb::len(records));
  for (nb::handle r : records) {
    if (!py::exact_dict(r)) return false;
    rows.push_back(r.ptr());
  }
  std::vector<size_t> order;
  bool ordered = false;
  switch (which) {
    case TradeBook::kTrades:
    case TradeBook::kTradeAnswer:
      ordered = trade_rows(rows, which == TradeBook::kTradeAnswer, order);
      break;
    case TradeBook::kDetails:
      ordered = detail_rows(rows, {{"OpenDate", false}, {"TradeID", true}, {"Direction", true}},
                            order);
      break;
    case TradeBook::kCombineDetails:
      ordered = detail_rows(
          rows,
          {{"OpenDate", false}, {"TradeID", true}, {"ComTradeID", true}, {"Direction", true}},
          order);
      break;
  }
  return ordered && !order.empty() && book_text(records, out, &order);
}

}  // namespace vantrel::trader::responses
