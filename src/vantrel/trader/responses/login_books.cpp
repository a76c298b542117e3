// The login chain's order and trade queries. A front may answer them with an error (early in a day
// it says "not ready"), or not at all; such an answer names nothing, so it decides nothing: the
// order book keeps every record it held, the trade book gets back the records the connect set
// aside, and the query is asked again, paced by the rate gate. After a few tries the owner is told
// that the book may be incomplete, before the login's LoginReady. The lots are asked for only once
// both queries are settled: every trade answer of a chain then comes before the lots it is in,
// which is how the trade book tells a fill already in the lots from one on its way to them.
// A book given up on is not left so until the next login: it is asked for again every
// _login_query_retry seconds, with what orders leave of the query budget, until a whole answer
// comes, and the owner is told then that it is whole. Meanwhile an order the book kept (one it held
// before the connect that nothing has named since) may be what the front no longer holds: when
// the trade book shows it filled, or the front refuses its cancel as filled or cancelled, its
// record says so, and it stops holding frozen amounts, until the whole answer brings the front's.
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

Native::LoginQuery& query_of(Native& nat, LoginBook which) {
  return nat.login_queries[static_cast<int>(which)];
}

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double retry_bound(nb::handle self) { return seconds_setting(self, "_login_query_retry", 10.0); }

// Asks for one of the books (data_lock held, so that its answer finds the id noted). After a
// give-up (`later`), as a refresh asked _login_query_retry seconds from now.
void ask(nb::handle self, LoginBook which, bool later = false) {
  nb::object id;
  if (later) {
    nb::object kw = queue_refresh(self, query_name(which), nb::handle(), retry_bound(self));
    if (!kw.is_valid()) return;  // the one asked before still waits
    id = get_or_none(kw, VTK("nRequestID"));
  } else {
    nb::dict rec;
    rec[VTK("no_back")] = true;
    nb::getattr(self, VTK("sendreq"))(nb::str(query_name(which)), rec);
    id = get_or_none(rec, VTK("nRequestID"));
  }
  long long n = 0;
  if (!nb::try_cast(id, n)) return;  // not asked (the back-test sends nothing)
  Native::LoginQuery& q = query_of(native(self), which);
  if (q.first < 0) {
    q.first = n;
    q.first_asked = seconds_now();
  }
  q.asked = n;
  if (!later) q.pending = true;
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
  return query_of(native(self), LoginBook::kOrders).healing;
}

void login_books_connect(nb::handle self) {
  Native& nat = native(self);
  for (Native::LoginQuery& q : nat.login_queries) q = Native::LoginQuery();
  nat.lots_asked = false;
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

void login_book_answer(nb::handle self, nb::handle id, LoginBook which, const std::string& why) {
  Native& nat = native(self);
  long long n = 0;
  if (!nb::try_cast(id, n)) return;
  std::string told, whole;
  bool lots = false;
  std::vector<LostOrder> pushes;
  {
    DataLock hold(self);
    Native::LoginQuery& q = query_of(nat, which);
    if (!(q.pending || q.healing) || n < q.first || !responses::of_current_chain(self, id)) return;
    const std::string what = book_word(which);
    if (why.empty()) {
      // Any whole answer of this chain's tries is the broker's word; after a give-up, any whole
      // answer of this connection (the owner's own query too).
      if (!q.healing && n > q.asked) return;
      if (q.healing) whole = "重新查询" + what + "成功," + what + "簿已完整,与柜台一致";
      q.pending = false;
      q.healing = false;
      if (which == LoginBook::kTrades && nat.trades_before) {
        Py_DECREF(nat.trades_before);
        nat.trades_before = nullptr;
      }
    } else {
      // An earlier try's late failure: the latest try is still on its way.
      if (n != q.asked) return;
      const std::string pause = seconds_text(retry_bound(self));
      if (q.healing) {
        log_stamped(self, "重新查询" + what + "失败," + pause + "秒后再查:" + why + "\n");
        ask(self, which, true);
        return;
      }
      ++q.failures;
      if (q.failures < kTries && seconds_now() - q.first_asked < retry_bound(self)) {
        log_stamped(self, "初始化查询" + what + "失败,重新查询(第" +
                              std::to_string(q.failures) + "次失败):" + why + "\n");
        ask(self, which);
        return;
      }
      q.pending = false;
      q.healing = true;
      // The order book stays in its rebook until a whole answer comes: that answer then decides
      // as the login's would have.
      if (which == LoginBook::kOrders)
        kept_orders_by_trades(self, pushes);
      else
        restore_trades(self);
      told = "初始化查询" + what + "失败" + std::to_string(q.failures) + "次,不再重试," + what +
             "簿保留已有记录,可能不完整(每" + pause + "秒重新查询,完整后另行通知" +
             (which == LoginBook::kOrders
                  ? ";其间保留的委托,成交簿显示已成交的记为成交,撤单被拒为已成交或已撤销的"
                    "记为不在队列中,不再冻结"
                  : "") +
             "):" + why;
      ask(self, which, true);
    }
    lots = !nat.lots_asked && !nat.login_queries[0].pending && !nat.login_queries[1].pending;
    if (lots) nat.lots_asked = true;
  }
  push_orders(self, pushes);
  if (!told.empty()) tell_owner(self, VTK("error"), told);
  if (!whole.empty()) tell_owner(self, VTK("info"), whole);
  if (lots)
    for (const char* q : {"ReqQryInvestorPosition", "ReqQryInvestorPositionCombineDetail",
                          "ReqQryInvestorPositionDetail"})
      responses::queue_no_back(self, q);
}

double login_book_wait(nb::handle self, nb::handle id, nb::handle kw, double wait) {
  nb::object name = get_or_none(kw, VTK("reqfuncname"));
  const bool orders = is_text(name, "ReqQryOrder");
  if (!orders && !is_text(name, "ReqQryTrade")) return wait;
  const Native::LoginQuery& q =
      query_of(native(self), orders ? LoginBook::kOrders : LoginBook::kTrades);
  long long n = 0;
  if (!nb::try_cast(id, n) || q.first < 0 || n < q.first || n > q.asked ||
      !(q.pending || q.healing))
    return wait;
  const double bound = retry_bound(self);
  return bound > 0 && bound < wait ? bound : wait;
}

}  // namespace vantrel::trader
