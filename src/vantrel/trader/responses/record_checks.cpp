// Broker records the books cannot take. A position detail whose ids do not read as numbers, a
// trade whose time does not parse, an instrument whose expiry is no date or a combination that
// names no two legs would otherwise raise later, in a sort or a split, and end the session; such a
// record is left out of the books instead (the worker logs it once with the record).
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "trader/responses/responses.h"

namespace vantrel::trader::responses {

namespace {

// Reads as the Int64 cast of the sorts reads it: an optional sign, then ASCII digits that fit.
bool whole_number(nb::handle v, bool strip_blanks) {
  if (!PyUnicode_Check(v.ptr())) return false;
  std::string s = text(v);
  if (strip_blanks) std::erase(s, ' ');
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  if (b == e || (*b == '-' && b + 1 == e)) return false;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(b, e, n);
  return ec == std::errc() && end == e;
}

// Each text key must read as a whole number; `strip` as the sort of that book strips it.
std::string numbers(nb::handle rsp, std::initializer_list<std::pair<const char*, bool>> keys) {
  for (auto& [k, strip] : keys) {
    nb::object v = get_or_none(rsp, nb::str(k));
    if (!whole_number(v, strip)) return std::string(k) + " 不是整数: " + text(nb::repr(v));
  }
  return {};
}

std::string two_legs(nb::handle comb_id) {
  nb::object leg1, leg2;
  if (comb_legs_of(comb_id, leg1, leg2)) return {};
  return "组合合约代码不能拆成两腿: " + text(nb::repr(comb_id));
}

}  // namespace

std::string position_detail_problem(nb::handle rsp) {
  return numbers(rsp, {{"OpenDate", false}, {"TradeID", true}, {"Direction", true}});
}

std::string combine_detail_problem(nb::handle rsp) {
  std::string why = numbers(
      rsp, {{"OpenDate", false}, {"TradeID", true}, {"ComTradeID", true}, {"Direction", true}});
  if (!why.empty()) return why;
  nb::object leg = get_or_none(rsp, VTK("LegID"));
  if (!PyLong_Check(leg.ptr()) && !whole_number(leg, false))
    return "LegID 不是整数: " + text(nb::repr(leg));
  return two_legs(get_or_none(rsp, VTK("CombInstrumentID")));
}

std::string order_problem(nb::handle rsp) {
  nb::object iid = get_or_none(rsp, VTK("InstrumentID"));
  if (!PyUnicode_Check(iid.ptr())) return "InstrumentID 不是字符串: " + text(nb::repr(iid));
  if (PyUnicode_FindChar(iid.ptr(), '&', 0, PY_SSIZE_T_MAX, 1) < 0) return {};
  return two_legs(iid);
}

namespace {

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int two(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// A trade stamp in the broker's own form, "YYYYMMDD" and "HH:MM:SS": whether it is a moment, told
// without a parse. Any other form gives nullopt and is left to the parse the book sorts with, which
// reads more (a blank before a number, one digit for two, a signed year) than is worth copying.
std::optional<bool> plain_stamp(std::string_view date, std::string_view time) {
  if (date.size() != 8 || time.size() != 8 || time[2] != ':' || time[5] != ':' || !digits(date) ||
      !digits(time.substr(0, 2)) || !digits(time.substr(3, 2)) || !digits(time.substr(6, 2)))
    return std::nullopt;
  const int year = two(date, 0) * 100 + two(date, 2), month = two(date, 4), day = two(date, 6);
  if (month < 1 || month > 12 || day < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (day > kDays[month - 1] + (month == 2 && leap)) return false;
  // The parse takes a 60th second, a leap second, in any minute.
  return two(time, 0) < 24 && two(time, 3) < 60 && two(time, 6) <= 60;
}

// The very parse the trade book is sorted with, so whatever passes here sorts.
bool parses(const std::string& stamp) {
  nb::handle pl = pl::polars();
  nb::list one;
  one.append(nb::str(stamp.c_str(), stamp.size()));
  nb::object parsed = pl.attr(VTK("Series"))(one)
                          .attr(VTK("str"))
                          .attr(VTK("strptime"))(pl.attr(VTK("Datetime")), "%Y%m%d %H:%M:%S",
                                                 nb::arg("strict") = false);
  return nb::cast<long long>(parsed.attr(VTK("null_count"))()) == 0;
}

}  // namespace

std::string trade_problem(nb::handle rsp) {
  nb::object date = get_or_none(rsp, VTK("TradeDate")), time = get_or_none(rsp, VTK("TradeTime"));
  bool ok = PyUnicode_Check(date.ptr()) && PyUnicode_Check(time.ptr());
  if (ok) {
    const std::string d = text(date), t = text(time);
    std::optional<bool> plain = plain_stamp(d, t);
    ok = plain ? *plain : parses(d + " " + t);
  }
  if (ok) return {};
  return "成交日期时间无法解析: TradeDate " + text(nb::repr(date)) + ", TradeTime " +
         text(nb::repr(time));
}

std::string instrument_problem(nb::handle rsp) {
  nb::object expire = get_or_none(rsp, VTK("ExpireDate"));
  int y;
  unsigned m, d;
  if (!truthy(expire) || read_expire_date(expire, y, m, d)) return {};
  return "ExpireDate 不是 %Y%m%d 日期: " + text(nb::repr(expire));
}

}  // namespace vantrel::trader::responses
