// The order and trade books from query answers.
#include "trader/responses/responses.h"

namespace vantrel::trader::responses {

namespace {

std::string joined(nb::handle r, const char* a, const char* b, const char* c) {
  return text(key(r, a)) + "_" + text(key(r, b)) + "_" + text(key(r, c));
}

// Average traded price of an order from its complete trade list.
void average_price(nb::handle entry, nb::handle iid, nb::handle trades) {
  double divisor = num(key(entry, VTK("VolumeTraded")));
  // Trades that all have volume 0 give no price rather than a division error.
  if (divisor == 0) return;
  double sum = 0.0;
  if (PyUnicode_Find(iid.ptr(), nb::str("&").ptr(), 0, PY_SSIZE_T_MAX, 1) < 0) {
    if (PyErr_Occurred()) throw nb::python_error();
    for (nb::handle t : trades) sum += num(key(t, VTK("Volume"))) * num(key(t, VTK("Price")));
  } else {
    auto [leg1, leg2] = comb_legs(iid);
    for (nb::handle t : trades) {
      nb::object ti = key(t, VTK("InstrumentID"));
      if (ti.equal(leg1))
        sum += num(key(t, VTK("Volume"))) * num(key(t, VTK("Price")));
      else if (ti.equal(leg2))
        sum -= num(key(t, VTK("Volume"))) * num(key(t, VTK("Price")));
    }
  }
  put(entry, VTK("trade_price"), nb::float_(sum / divisor));
}

// The front and session pair of the order a trade belongs to; the session's own pair when the
// order book does not hold that order.
std::string session_of_trade(nb::handle self, nb::handle trade) {
  nb::object exchange = get_or_none(trade, VTK("ExchangeID"));
  nb::object sys_id = get_or_none(trade, VTK("OrderSysID"));
  if (truthy(sys_id)) {
    for (nb::handle o : nb::list(nb::getattr(self, VTK("_OrderDict")).attr(VTK("values"))())) {
      if (!get_or_none(o, VTK("OrderSysID")).equal(sys_id) ||
          !get_or_none(o, VTK("ExchangeID")).equal(exchange))
        continue;
      nb::object front = get_or_none(o, VTK("FrontID")), session = get_or_none(o, VTK("SessionID"));
      if (!front.is_none() && !session.is_none()) return text(front) + "_" + text(session);
    }
  }
  return text(nb::getattr(self, VTK("_FrontID"))) + "_" +
         text(nb::getattr(self, VTK("_SessionID")));
}

// The answer `m` is older than the lots the connection's first position-detail answer brought:
// every trade it holds is in those lots.
bool answered_before_lots(nb::handle self, const Message& m) {
  const unsigned long long word = word_of(m.msg);
  return word != 0 && !word_may_write_book(native(self), WordBook::kDetails, word);
}

}  // namespace

namespace {

// What the end of a query answer leaves to do once data_lock is let go of: the push's copy for
// the owner, and the book's file (from a frame or a text the answer made for it).
struct AfterAnswer {
  nb::object push;
  nb::object frame;
  std::string text;
  bool has_text = false;

  void run(nb::handle self, const std::string& path) {
    if (push.is_valid()) push_copied(self, push);
    if (has_text)
      write_text_file(self, path, text);
    else if (frame.is_valid())
      write_book_file(self, frame, path);
  }
};

// The order answer's records, and its end; true when the order file is to be written from the
// rows the CSV writer keeps (data_lock held). The push and a framed file are left in `after`;
// `lost`: the orders a whole answer found lost; `whole`: the answer ended whole.
bool book_orders(nb::handle self, const Message& m, AfterAnswer& after,
                 std::vector<LostOrder>& lost, bool& whole) {
  nb::object book = nb::getattr(self, VTK("_OrderDict"));
  if (m.record) {
    nb::str order_id(joined(m.rsp, "FrontID", "SessionID", "OrderRef").c_str());
    put(m.rsp, VTK("order_id"), order_id);
    nb::object held = m.backtest ? nb::object(nb::none()) : get_or_none(book, order_id);
    const booking::WordAge age = held.is_none()
                                     ? booking::WordAge::kNewer
                                     : order_word_age(native(self), order_id, held, m.rsp);
    if (age == booking::WordAge::kOlder) {
      // A copy of the book taken before a newer return of this order was booked: the record
      // stays as it is, and the answer still names the order.
      order_named(self, order_id);
    } else {
      const bool another = age == booking::WordAge::kAnother;
      if (another) order_replaced(self, order_id);
      const bool chain =
          !m.backtest && native(self).login_heal.rebooking() && of_current_chain(self, m.id);
      // Another order's record holds nothing of the old one's.
      nb::object entry = chain || another ? rebook_order(book, order_id, m.rsp)
                                          : upsert(book, order_id, m.rsp);
      order_stored(self, order_id, entry);
      if (!is_text(key(m.rsp, VTK("OrderStatus")), "a")) {
        nb::object trades;
        try {
          trades = nb::getattr(self, VTK("get_trade_of_order"))(order_id);
        } catch (nb::python_error& e) {
          // The back-test look-up reads the order's own trade list, which an order known only
          // from a query answer does not have yet: it has no trades of this session.
          if (!m.backtest || !e.matches(PyExc_KeyError)) throw;
          trades = nb::list();
        }
        put(entry, VTK("trades_list"), trades);
        if (nb::len(trades) > 0) average_price(entry, key(m.rsp, VTK("InstrumentID")), trades);
      }
    }
  }
  if (!m.last) return false;
  // Only a whole answer names every order: one to a filtered query ends no rebook and finds none
  // lost.
  whole = !m.backtest && login_book_whole(self, LoginBook::kOrders, m.id);
  if (whole) lost = end_order_rebook(self, true);
  log_stamped(self, "查询委托单成功\n", false);
  nb::object file;  // the order file's table, when it is framed here
  const bool kept = !m.backtest && nb::len(book) > 0;
  if (kept) {
    // A re-login reads the whole day's orders again. Framing them for the mirror and the file
    // here took many times the book's size for a moment, beside the book. The mirror is framed
    // when read, and the file is written from the rows the CSV writer keeps, as after an order
    // return.
    mark_order_mirror(self);
  } else {
    nb::object df = pl::frame_of_values(book);
    nb::setattr(self, VTK("_OrderData"), df);
    if (pl::is_empty(df)) return false;
    file = pl::without(df, "trades_list");
  }
  nb::dict push;
  push[VTK("order")] = book;
  push[VTK("return")] = true;
  after.push = push_copy_of(push);
  after.frame = file;
  return kept;
}

}  // namespace

void on_order(nb::handle self, const Message& m, const Paths& p) {
  bool kept_file, whole = false;
  std::vector<LostOrder> lost;
  AfterAnswer after;
  {
    DataLock hold(self);
    kept_file = book_orders(self, m, after, lost, whole);
  }
  after.run(self, p.orderfile);
  // After data_lock: the file's writer takes its turn first, then data_lock.
  if (kept_file) write_order_file_now(self);
  tell_lost_orders(self, lost);
  if (whole) login_book_settled(self, LoginBook::kOrders);
}

namespace {

// The trade book framed for the mirror and the file, as the trade answer's end frames it (data_lock
// held): the push's copy and the frame are left in `after`; nothing when the book frames empty.
void frame_trades(nb::handle self, nb::handle book, AfterAnswer& after) {
  nb::object df = pl::frame_of_values(book);
  nb::setattr(self, VTK("_TradeData"), df);
  if (pl::is_empty(df)) return;
  df = nb::getattr(self, VTK("sort_by_datetime"))(df, "TradeDate", "TradeTime");
  nb::setattr(self, VTK("_TradeData"), df);
  nb::dict push;
  push[VTK("trade")] = book;
  push[VTK("return")] = true;
  after.push = push_copy_of(push);
  after.frame = df;
}

}  // namespace

void on_trade(nb::handle self, const Message& m, const Paths& p) {
  AfterAnswer after;
  nb::object book = nb::getattr(self, VTK("_TradeDict"));
  std::vector<LostOrder> mended;
  bool done = false, whole = false;
  {
    DataLock hold(self);
    if (m.record) {
      nb::object tt = get_or_none(m.rsp, VTK("TradeType"));
      if (PyUnicode_Check(tt.ptr()) && PyUnicode_GetLength(tt.ptr()) == 1 &&
          PyUnicode_ReadChar(tt.ptr(), 0) == 0)
        put(m.rsp, VTK("TradeType"), nb::str("0"));
      std::string id = joined(m.rsp, "ExchangeID", "OrderSysID", "TradeID");
      nb::str trade_id(id.c_str());
      put(m.rsp, VTK("trade_id"), trade_id);
      const bool fresh = !has_key(book, trade_id);
      nb::object entry = upsert_word(self, m, WordBook::kTrades, book, id);
      // An answer received before the connect that set the trade book aside writes nothing.
      if (!entry.is_none()) {
        // The trade book is no record of what the lots hold: a fill answered here ahead of its
        // return still has its lots booked when the return comes.
        if (!m.backtest) trade_answered(self, id, fresh, answered_before_lots(self, m));
        std::string pair = m.backtest ? session_of_trade(self, entry)
                                      : text(nb::getattr(self, VTK("_FrontID"))) + "_" +
                                            text(nb::getattr(self, VTK("_SessionID")));
        put(entry, VTK("FrontID_SessionID"), nb::str(pair.c_str()));
        if (!m.backtest) trade_booked(self, entry, mended);
      }
    }
    if (!m.last) {
      done = true;
    } else {
      whole = !m.backtest && login_book_whole(self, LoginBook::kTrades, m.id);
      log_stamped(self, "查询成交单成功\n", false);
      if (m.backtest || nb::len(book) == 0) {
        frame_trades(self, book, after);
      } else {
        // A re-login answers the whole day's trades again: framed for the mirror and the file
        // here, they left their memory with polars' allocator. The file is formed from the book,
        // and the mirror framed when read. Only the owner's copy of the book is taken under
        // data_lock (order entry may be waiting for it): the file's text is formed from that copy
        // after it, which holds what the book held and so forms the same text.
        nb::dict push;
        push[VTK("trade")] = book;
        push[VTK("return")] = true;
        after.push = push_copy_of(push);
        mark_trade_mirror(self, TradeBook::kTradeAnswer);
      }
    }
  }
  // A kept order the answer's fills mended goes to the owner ahead of the trade book's push.
  push_orders(self, mended);
  if (done) return;
  if (after.push.is_valid() && !after.frame.is_valid()) {
    after.has_text =
        trade_file_text(self, TradeBook::kTradeAnswer, item(after.push, VTK("trade")), after.text);
    if (!after.has_text) {
      // What the text cannot show is framed, as the book now stands.
      after = AfterAnswer();
      DataLock hold(self);
      frame_trades(self, book, after);
    }
  }
  after.run(self, p.tradefile);
  if (whole) login_book_settled(self, LoginBook::kTrades);
}

}  // namespace vantrel::trader::responses
