// The login chain's order and trade queries. A front may answer them with an error (early in a day
// it says "not ready"), or not at all; such an answer names nothing, so it decides nothing: the
// order book keeps every record it held, the trade book gets back the records the connect set
// aside, and the query is asked again, paced by the rate gate. After a few tries the owner is told
// that the book may be incomplete, before the login's LoginReady. The lots are asked for only once
// both queries are settled: every trade answer of a chain then comes before the lots it is in,
// which is how the trade book tells a fill already in the lots from one on its way to them.
// A book given up on is not left so until the next login: it is asked for again every
// _login_query_retry seconds, with what orders leave of the query budget, until a whole answer
// comes, and the owner is told then that it is whole, whichever whole answer it was (the heal's,
// the next login's, the owner's own). Only a whole answer settles a book: one to a query with a
// filter is booked as the update it is (trader/login_heal.h holds the phases and their rule).
// Meanwhile an order the book kept (one it held before the connect that nothing has named since)
// may be what the front no longer holds: when the trade book shows it filled, or the front
// refuses its cancel as filled or cancelled, its record says so, and it stops holding frozen
// amounts, until the whole answer brings the front's.
#include <chrono>

#include "py/log.h"
#include "py/records.h"
#include "trader/responses/responses.h"

namespace vantrel::trader {

namespace {

// Tries of one query before the owner is told (all within _login_query_retry seconds).
constexpr int kTries = 5;

const char* query_name(LoginBook which) {
  return which == LoginBook::kOrders ? "ReqQryOrder" : "ReqQryTrade";
}

const char* book_word(LoginBook which) { return which == LoginBook::kOrders ? "委托" : "成交"; }

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One setting, three uses: the time the chain's tries may take, the longest wait of each try for
// its answer, and the pause between a heal's asks.
double retry_bound(nb::handle self) { return seconds_setting(self, "_login_query_retry", 10.0); }

// The chain's or the heal's ask that this thread is building: sendreq notes it asked as it builds
// the query, before the query is queued (login_book_query_built), so that the query sender's wait
// and the answer find it noted however soon they come. Per thread: another thread's order query
// built meanwhile is no ask of the chain's.
struct Asking {
  PyObject* session;
  LoginBook which;
  bool later;
  double now;
};
thread_local const Asking* t_asking = nullptr;

// Asks for one of the books (data_lock held). After a give-up (`later`), as a refresh asked
// _login_query_retry seconds from now. Nothing is noted when nothing was built (the back-test
// sends nothing; a refresh of the book still waits).
void ask(nb::handle self, LoginBook which, bool later = false) {
  const Asking asking{self.ptr(), which, later, seconds_now()};
  struct Note {
    explicit Note(const Asking* a) { t_asking = a; }
    ~Note() { t_asking = nullptr; }
  } note(&asking);
  if (later) {
    queue_refresh(self, query_name(which), nb::handle(), retry_bound(self));
  } else {
    nb::dict rec;
    rec[VTK("no_back")] = true;
    nb::getattr(self, VTK("sendreq"))(nb::str(query_name(which)), rec);
  }
}

// The records the connect set aside and the book no longer holds go back into it (data_lock
// held). They are fills of before the drop: the lots the chain asks for next hold them, and no
// return of theirs is on its way.
void restore_trades(nb::handle self) {
  Native& nat = native(self);
  if (!nat.trades_before) return;
  nb::object kept = nb::steal(nat.trades_before);
  nat.trades_before = nullptr;
  nb::object book = nb::getattr(self, VTK("_TradeDict"));
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  bool changed = false;
  while (PyDict_Next(kept.ptr(), &pos, &k, &v)) {
    int in = PyDict_Contains(book.ptr(), k);
    if (in < 0) throw nb::python_error();
    if (in) continue;
    if (PyObject_SetItem(book.ptr(), k, v) < 0) throw nb::python_error();
    changed = true;
  }
  if (changed) responses::mark_trade_mirror(self, responses::TradeBook::kTradeAnswer);
}

// The daily log and Notify["ans_queue"], as {`key`: text, "return": True}: a give-up ("error",
// ahead of the LoginReady that follows) goes on VTexception_queue too; a book whole again ("info")
// does not.
void tell_owner(nb::handle self, nb::handle key, const std::string& text) {
  log_line(self, now_text() + " -" + text + "\n", true);
  nb::str said(text.c_str(), text.size());
  nb::dict answer;
  answer[key] = said;
  answer[VTK("return")] = true;
  req_back(self, answer, Py_False);
  if (key.equal(VTK("error"))) push_exception_text(self, said);
}

std::string seconds_text(double s) {
  std::string t = nb::cast<std::string>(nb::str(nb::float_(s)));
  if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
  return t;
}

}  // namespace

bool order_book_healing(nb::handle self) {
  return native(self).login_heal.healing(LoginBook::kOrders);
}

void login_books_connect(nb::handle self) {
  Native& nat = native(self);
  nat.login_heal.connect();
  nb::object book = nb::getattr(self, VTK("_TradeDict"));
  if (!nat.trades_before) {
    nat.trades_before = PyDict_Copy(book.ptr());
    if (!nat.trades_before) throw nb::python_error();
  } else if (PyDict_Update(nat.trades_before, book.ptr()) < 0) {
    // An earlier chain's answer never came whole: what it kept stays kept, with what came since.
    throw nb::python_error();
  }
}

void ask_login_books(nb::handle self) {
  DataLock hold(self);
  ask(self, LoginBook::kOrders);
  ask(self, LoginBook::kTrades);
}

namespace {

// The filter fields of the order and trade queries' field classes: every field but the broker
// and investor ids narrows what the front answers.
constexpr const char* kOrderFilters[] = {"ExchangeID",      "OrderSysID",   "InsertTimeStart",
                                         "InsertTimeEnd",   "InvestUnitID", "InstrumentID"};
constexpr const char* kTradeFilters[] = {"ExchangeID",     "TradeID",      "TradeTimeStart",
                                         "TradeTimeEnd",   "InvestUnitID", "InstrumentID"};

bool filtered(nb::handle field, LoginBook which) {
  for (const char* name : which == LoginBook::kOrders ? kOrderFilters : kTradeFilters) {
    nb::object v = nb::getattr(field, name, nb::none());
    if (!v.is_none() && truthy(v)) return true;
  }
  return false;
}

// After a book settled: the lots are asked for when it is their turn.
void ask_lots(nb::handle self, bool lots) {
  if (lots)
    for (const char* q : {"ReqQryInvestorPosition", "ReqQryInvestorPositionCombineDetail",
                          "ReqQryInvestorPositionDetail"})
      responses::queue_no_back(self, q);
}

}  // namespace

void login_book_query_built(nb::handle self, LoginBook which, nb::handle field, long long id) {
  LoginHeal& heal = native(self).login_heal;
  heal.built(which, id, !filtered(field, which));
  const Asking* a = t_asking;
  if (!a || a->session != self.ptr() || a->which != which) return;
  t_asking = nullptr;  // one ask, one query
  if (a->later)
    heal.asked_later(which, id);
  else
    heal.asked(which, id, a->now);
}

bool login_book_whole(nb::handle self, LoginBook which, nb::handle id) {
  long long n = 0;
  return nb::try_cast(id, n) && native(self).login_heal.answered_whole(which, n) &&
         responses::of_current_chain(self, id);
}

void login_book_settled(nb::handle self, LoginBook which) {
  Native& nat = native(self);
  int owed;
  bool lots;
  {
    DataLock hold(self);
    owed = nat.login_heal.settled(which);
    if (which == LoginBook::kTrades && nat.trades_before) {
      Py_DECREF(nat.trades_before);
      nat.trades_before = nullptr;
    }
    lots = nat.login_heal.lots_turn();
  }
  const std::string what = book_word(which);
  for (; owed > 0; --owed)
    tell_owner(self, VTK("info"), "重新查询" + what + "成功," + what + "簿已完整,与柜台一致");
  ask_lots(self, lots);
}

void login_book_answer(nb::handle self, nb::handle id, LoginBook which, const std::string& why) {
  Native& nat = native(self);
  long long n = 0;
  if (!nb::try_cast(id, n)) return;
  std::string told;
  bool lots = false;
  std::vector<LostOrder> pushes;
  {
    DataLock hold(self);
    if (!responses::of_current_chain(self, id)) return;
    LoginHeal& heal = nat.login_heal;
    const double bound = retry_bound(self);
    const std::string what = book_word(which);
    const std::string pause = seconds_text(bound);
    switch (heal.failed(which, n, seconds_now(), kTries, bound)) {
      case LoginHeal::Failure::kPassed:
        return;
      case LoginHeal::Failure::kAskLater:
        log_stamped(self, "重新查询" + what + "失败," + pause + "秒后再查:" + why + "\n");
        ask(self, which, true);
        return;
      case LoginHeal::Failure::kAskAgain:
        log_stamped(self, "初始化查询" + what + "失败,重新查询(第" +
                              std::to_string(heal.failures(which)) + "次失败):" + why + "\n");
        ask(self, which);
        return;
      case LoginHeal::Failure::kGiveUp:
        break;
    }
    // The order book stays in its rebook until a whole answer comes: that answer then decides
    // as the login's would have.
    // Either give-up can leave the trade book holding fills of kept orders (the trades the
    // connect set aside come back with the trade give-up), so both read the kept orders again.
    if (which == LoginBook::kTrades) restore_trades(self);
    kept_orders_by_trades(self, pushes);
    told = "初始化查询" + what + "失败" + std::to_string(heal.failures(which)) + "次,不再重试," +
           what + "簿保留已有记录,可能不完整(每" + pause + "秒重新查询,完整后另行通知" +
           (which == LoginBook::kOrders
                ? ";其间保留的委托,成交簿显示已成交的记为成交,撤单被拒为已成交或已撤销的"
                  "记为不在队列中,不再冻结"
                : "") +
           "):" + why;
    ask(self, which, true);
    lots = heal.lots_turn();
  }
  push_orders(self, pushes);
  tell_owner(self, VTK("error"), told);
  ask_lots(self, lots);
}

void login_books_ready(nb::handle self) {
  if (!native(self).login_heal.rebook_outlives_login()) end_order_rebook(self, false);
}

bool kept_order(Native& nat, nb::handle order_id) {
  return PyUnicode_Check(order_id.ptr()) && nat.login_heal.kept(text_of(order_id));
}

double login_book_wait(nb::handle self, nb::handle id, nb::handle kw, double wait) {
  nb::object name = get_or_none(kw, VTK("reqfuncname"));
  const bool orders = is_text(name, "ReqQryOrder");
  if (!orders && !is_text(name, "ReqQryTrade")) return wait;
  long long n = 0;
  if (!nb::try_cast(id, n) ||
      !native(self).login_heal.awaited(orders ? LoginBook::kOrders : LoginBook::kTrades, n))
    return wait;
  const double bound = retry_bound(self);
  return bound > 0 && bound < wait ? bound : wait;
}

}  // namespace vantrel::trader
