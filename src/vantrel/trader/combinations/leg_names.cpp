// One row per combination leg: a row a fill filed under the session's own combination number takes
// the front's number when an answer brings the same leg under it.
#include "trader/combinations/internal.h"

namespace vantrel::trader::combinations {

namespace {

bool same_leg(nb::handle a, nb::handle b) {
  for (nb::handle f : {VTK("OpenDate"), VTK("LegID"), VTK("TradeID"), VTK("InstrumentID"),
                       VTK("CombInstrumentID"), VTK("Direction")})
    if (!equal(item(a, f), item(b, f))) return false;
  return true;
}

}  // namespace

nb::str leg_key(nb::handle rec) {
  nb::object leg = nb::steal(PyNumber_Long(item(rec, VTK("LegID")).ptr()));
  if (!leg.is_valid()) throw nb::python_error();
  std::string k = text_of(item(rec, VTK("ComTradeID"))) + text_of(item(rec, VTK("OpenDate"))) +
                  text_of(leg) + text_of(item(rec, VTK("TradeID")));
  return nb::str(k.c_str(), k.size());
}

void note_leg_named_here(nb::handle self, nb::handle key) {
  native(self).legs_named_here.insert(text_of(key));
}

bool leg_named_here(nb::handle self, const std::string& key) {
  return native(self).legs_named_here.count(key) > 0;
}

void take_front_name(nb::handle self, nb::handle book, nb::handle rec, nb::handle key) {
  std::set<std::string>& here = native(self).legs_named_here;
  if (here.empty()) return;
  // The answer names the row as the fill did.
  if (here.erase(text_of(key)) || has_key(book, key)) return;
  for (auto it = here.begin(); it != here.end();) {
    nb::str k(it->c_str(), it->size());
    nb::object row = get_or_none(book, k);
    if (row.is_none()) {  // gone from the book since
      it = here.erase(it);
      continue;
    }
    if (!same_leg(row, rec)) {
      ++it;
      continue;
    }
    // The fill's row is renamed, not dropped: the answer then updates the row the book holds,
    // as any answer of a held row does.
    nb::object own = item(row, VTK("ComTradeID")), front = item(rec, VTK("ComTradeID"));
    if (PyObject_DelItem(book.ptr(), k.ptr()) < 0) throw nb::python_error();
    // The row keeps the age of the word that last wrote it: an answer older than the fill or a
    // sale booked on it must not write it back under its new name.
    word_renamed(native(self), WordBook::kCombDetails, *it, text_of(key));
    here.erase(it);
    put(row, VTK("ComTradeID"), front);
    put(book, key, row);
    nb::object orders = nb::getattr(self, VTK("order_ComTradeID"));
    for (nb::handle kv : items_of(orders))
      if (equal(kv[1], own)) put(orders, kv[0], front);
    return;
  }
}

}  // namespace vantrel::trader::combinations
