// Orders the order book kept through a give-up of the login's order query (held before the connect,
// named by no return or answer since) may be what the front no longer holds: when the trade book
// shows one filled, or the front refuses its cancel as filled or cancelled, its record says so, and
// it stops holding frozen amounts, until the order query's whole answer brings the front's.
#include "py/records.h"
#include "trader/responses/responses.h"

namespace vantrel::trader {

namespace {

bool is_resting(nb::handle status) { return responses::in_codes(status, {"1", "3", "a"}); }

// An order the book kept through a give-up of the order query: nothing has named it since the
// connect (data_lock held).
bool kept_order(nb::handle self, nb::handle order_id) {
  Native& nat = native(self);
  return nat.rebooking_orders && PyUnicode_Check(order_id.ptr()) &&
         !nat.orders_named.count(text_of(order_id)) && order_book_healing(self);
}

// A kept order's record changed here: the books that follow the order book are told, and it stays
// kept (this is no word of the broker's); the owner's copy is left in `pushes`.
void store_kept(nb::handle self, nb::handle order_id, nb::handle record,
                std::vector<LostOrder>& pushes) {
  order_stored(self, order_id, record);
  native(self).orders_named.erase(text_of(order_id));
  pushes.push_back({nb::borrow(order_id), rec::deep_copy(record)});
}

void set(nb::handle record, nb::handle k, nb::handle v) {
  if (PyObject_SetItem(record.ptr(), k.ptr(), v.ptr()) < 0) throw nb::python_error();
}

// A resting kept order takes the fills the trade book holds for it; true when that changed it.
// A combination's fills are its legs' and are left to the whole answer.
bool fills_of_trade_book(nb::handle self, nb::handle record) {
  if (!is_resting(get_or_none(record, VTK("OrderStatus")))) return false;
  if (text_of(get_or_none(record, VTK("InstrumentID"))).find('&') != std::string::npos)
    return false;
  double traded = 0;
  for (const nb::object& t : responses::trades_of_order(self, record))
    traded += responses::num(responses::key(t, VTK("Volume")));
  nb::object had = get_or_none(record, VTK("VolumeTraded")),
             total = get_or_none(record, VTK("VolumeTotalOriginal"));
  if (!PyLong_Check(had.ptr()) || !PyLong_Check(total.ptr())) return false;
  const double whole = responses::num(total);
  if (!(traded > responses::num(had)) || traded > whole) return false;
  const long long fills = static_cast<long long>(traded);
  set(record, VTK("VolumeTraded"), nb::int_(fills));
  set(record, VTK("VolumeTotal"), nb::int_(static_cast<long long>(whole) - fills));
  const bool all = traded == whole;
  set(record, VTK("OrderStatus"), nb::str(all ? "0" : "1"));
  set(record, VTK("StatusMsg"),
      nb::str(all ? "全部成交(据成交记录,待委托查询核实)" : "部分成交(据成交记录,待委托查询核实)"));
  return true;
}

}  // namespace

void kept_orders_by_trades(nb::handle self, std::vector<LostOrder>& pushes) {
  nb::object book = nb::getattr(self, VTK("_OrderDict"));
  for (nb::handle kv : nb::list(book.attr(VTK("items"))())) {
    nb::object id = kv[0], record = kv[1];
    if (PyDict_Check(record.ptr()) && kept_order(self, id) && fills_of_trade_book(self, record))
      store_kept(self, id, record, pushes);
  }
}

void cancel_refused(nb::handle self, nb::handle order_id, nb::handle rspinfo,
                    std::vector<LostOrder>& pushes) {
  if (!kept_order(self, order_id)) return;
  // 26: the order is all filled or cancelled already.
  nb::object code = get_or_none(rspinfo, VTK("ErrorID"));
  long long error = 0;
  if (!nb::try_cast(code, error) || error != 26) return;
  nb::object record = get_or_none(nb::getattr(self, VTK("_OrderDict")), order_id);
  if (!PyDict_Check(record.ptr())) return;
  bool changed = fills_of_trade_book(self, record);
  if (is_resting(get_or_none(record, VTK("OrderStatus")))) {
    long long traded = 0;
    nb::try_cast(get_or_none(record, VTK("VolumeTraded")), traded);
    set(record, VTK("OrderStatus"), nb::str(traded > 0 ? "2" : "5"));
    set(record, VTK("StatusMsg"),
        nb::str(("撤单被拒:" + text_of(get_or_none(rspinfo, VTK("ErrorMsg"))) +
                 "(待委托查询核实)")
                    .c_str()));
    changed = true;
  }
  if (changed) store_kept(self, order_id, record, pushes);
}

void trade_booked(nb::handle self, nb::handle trade, std::vector<LostOrder>& pushes) {
  if (!order_book_healing(self)) return;
  nb::object order =
      responses::get_order_of_trade(self, get_or_none(trade, VTK("trade_id")), false);
  nb::object order_id = get_or_none(order, VTK("order_id"));
  if (!kept_order(self, order_id)) return;
  nb::object record = get_or_none(nb::getattr(self, VTK("_OrderDict")), order_id);
  if (PyDict_Check(record.ptr()) && fills_of_trade_book(self, record))
    store_kept(self, order_id, record, pushes);
}

}  // namespace vantrel::trader
