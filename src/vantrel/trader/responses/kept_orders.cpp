// Orders the order book kept through a give-up of the login's order query (held before the
// connect, named by no return or answer since) may be what the front no longer holds. Until the
// broker's word on such an order comes (a return, an answer naming it, the whole answer), it reads
// what the session learns of it meanwhile, read together each time one of them changes and
// whichever came first: the fills the trade book holds of it (a combination's are its legs') and a
// cancel the front refused as filled or cancelled. So a filled order never reads cancelled with
// nothing traded, and one the front says is finished stops holding frozen amounts. One the front
// cancelled while the session was away, with no fill since, reads as before the drop: nothing the
// session holds tells it apart from one still resting, and freeing what it holds would let order
// entry spend funds a still resting order needs. A refusal the broker's word has overtaken is not
// read again at a later give-up: the reading changes only on news.
#include <algorithm>
#include <string>

#include "booking/orders.h"
#include "py/records.h"
#include "trader/responses/responses.h"

namespace vantrel::trader {

namespace {

bool is_resting(nb::handle status) { return responses::in_codes(status, {"1", "3", "a"}); }

// An order the book kept through a give-up of the order query: nothing has named it since the
// connect (data_lock held). The heal owns what "kept" means.
bool kept_order(nb::handle self, nb::handle order_id) {
  return trader::kept_order(native(self), order_id);
}

// A kept order's record changed here: the books that follow the order book are told, and it stays
// kept (this is no word of the broker's); the owner's copy is left in `pushes`.
void store_kept(nb::handle self, nb::handle order_id, nb::handle record,
                std::vector<LostOrder>& pushes) {
  order_stored(self, order_id, record);
  native(self).login_heal.still_kept(text_of(order_id));
  pushes.push_back({nb::borrow(order_id), rec::deep_copy(record)});
}

void set(nb::handle record, nb::handle k, nb::handle v) {
  if (PyObject_SetItem(record.ptr(), k.ptr(), v.ptr()) < 0) throw nb::python_error();
}

// The volume of the order's fills that the trade book holds. A combination's fills are its legs':
// one of it is filled once both legs hold a fill for it (its legs trade one lot each).
long long filled_in_trades(nb::handle self, nb::handle record) {
  nb::object iid = get_or_none(record, VTK("InstrumentID")), leg1, leg2;
  const bool combination = PyUnicode_Check(iid.ptr()) &&
                           text_of(iid).find('&') != std::string::npos &&
                           responses::comb_legs_of(iid, leg1, leg2);
  double first = 0, second = 0;
  for (const nb::object& t : responses::trades_of_order(self, record)) {
    const double volume = responses::num(responses::key(t, VTK("Volume")));
    if (!combination) {
      first += volume;
      continue;
    }
    nb::object leg = get_or_none(t, VTK("InstrumentID"));
    if (leg.equal(leg1))
      first += volume;
    else if (leg.equal(leg2))
      second += volume;
  }
  return static_cast<long long>(combination ? std::min(first, second) : first);
}

// A kept order's record read again from all the session knows of it: its record, the trade book
// and a refused cancel not since overtaken by the broker's word (data_lock held). Whatever of these
// came first, the reading is the same, and a reading again with nothing new leaves it as it is.
// True when the record changed.
bool read_again(nb::handle self, nb::handle order_id, nb::handle record) {
  if (!PyDict_Check(record.ptr())) return false;
  nb::object traded = get_or_none(record, VTK("VolumeTraded")),
             total = get_or_none(record, VTK("VolumeTotalOriginal")),
             status = get_or_none(record, VTK("OrderStatus"));
  if (!PyLong_Check(traded.ptr()) || !PyLong_Check(total.ptr()) ||
      !PyUnicode_Check(status.ptr()) || PyUnicode_GetLength(status.ptr()) != 1)
    return false;
  const std::string* why = native(self).login_heal.refusal(text_of(order_id));
  const long long whole = nb::cast<long long>(total);
  auto r = booking::kept_order_reading(
      whole, nb::cast<long long>(traded), static_cast<char>(PyUnicode_ReadChar(status.ptr(), 0)),
      is_resting(status), filled_in_trades(self, record), why != nullptr);
  if (!r) return false;
  set(record, VTK("VolumeTraded"), nb::int_(r->traded));
  set(record, VTK("VolumeTotal"), nb::int_(whole - r->traded));
  set(record, VTK("OrderStatus"), nb::str(&r->status, 1));
  std::string text;
  if (r->refused)
    text = "撤单被拒:" + *why + "(待委托查询核实)";
  else if (r->status == '0')
    text = "全部成交(据成交记录,待委托查询核实)";
  else if (r->status == '1')
    text = "部分成交(据成交记录,待委托查询核实)";
  if (!text.empty()) set(record, VTK("StatusMsg"), nb::str(text.c_str(), text.size()));
  return true;
}

// Reads the kept order `order_id` again; its record goes to the owner when it changed.
void read_kept(nb::handle self, nb::handle order_id, std::vector<LostOrder>& pushes) {
  if (!kept_order(self, order_id)) return;
  nb::object record = get_or_none(nb::getattr(self, VTK("_OrderDict")), order_id);
  if (read_again(self, order_id, record)) store_kept(self, order_id, record, pushes);
}

}  // namespace

void kept_orders_by_trades(nb::handle self, std::vector<LostOrder>& pushes) {
  nb::object book = nb::getattr(self, VTK("_OrderDict"));
  for (nb::handle kv : nb::list(book.attr(VTK("items"))())) {
    nb::object id = kv[0], record = kv[1];
    if (kept_order(self, id) && read_again(self, id, record)) store_kept(self, id, record, pushes);
  }
}

void cancel_refused(nb::handle self, nb::handle order_id, nb::handle rspinfo,
                    std::vector<LostOrder>& pushes) {
  if (!kept_order(self, order_id)) return;
  // 26: the order is all filled or cancelled already.
  nb::object code = get_or_none(rspinfo, VTK("ErrorID"));
  long long error = 0;
  if (!nb::try_cast(code, error) || error != 26) return;
  native(self).login_heal.cancel_refused(text_of(order_id),
                                         text_of(get_or_none(rspinfo, VTK("ErrorMsg"))));
  read_kept(self, order_id, pushes);
}

void kept_order_changed(nb::handle self, nb::handle order_id) {
  std::vector<LostOrder> pushes;  // the caller pushes the record itself
  read_kept(self, order_id, pushes);
}

void trade_booked(nb::handle self, nb::handle trade, std::vector<LostOrder>& pushes) {
  if (!order_book_healing(self)) return;
  nb::object order =
      responses::get_order_of_trade(self, get_or_none(trade, VTK("trade_id")), false);
  read_kept(self, get_or_none(order, VTK("order_id")), pushes);
}

}  // namespace vantrel::trader
