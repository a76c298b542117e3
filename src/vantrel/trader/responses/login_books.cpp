// The login chain's order and trade queries. A front may answer them with an error (early in a day
// it says "not ready"), or not at all; such an answer names nothing, so it decides nothing: the
// order book keeps every record it held, the trade book gets back the records the connect set
// aside, and the query is asked again, paced by the rate gate. After a few tries the owner is told
// that the book may be incomplete, before the login's LoginReady. The lots are asked for only once
// both queries are settled: every trade answer of a chain then comes before the lots it is in,
// which is how the trade book tells a fill already in the lots from one on its way to them.
#include <chrono>

#include "py/log.h"
#include "trader/responses/responses.h"

namespace vantrel::trader {

namespace {

// Tries of one query before the owner is told (all within _login_query_retry seconds).
constexpr int kTries = 5;

const char* query_name(LoginBook which) {
  return which == LoginBook::kOrders ? "ReqQryOrder" : "ReqQryTrade";
}

Native::LoginQuery& query_of(Native& nat, LoginBook which) {
  return nat.login_queries[static_cast<int>(which)];
}

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Asks for one of the books (data_lock held, so that its answer finds the id noted).
void ask(nb::handle self, LoginBook which) {
  nb::dict rec;
  rec[VTK("no_back")] = true;
  nb::getattr(self, VTK("sendreq"))(nb::str(query_name(which)), rec);
  nb::object id = get_or_none(rec, VTK("nRequestID"));
  long long n = 0;
  if (!nb::try_cast(id, n)) return;  // not asked (the back-test sends nothing)
  Native::LoginQuery& q = query_of(native(self), which);
  if (q.first < 0) q.first = n;
  q.asked = n;
  q.pending = true;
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

// The daily log, Notify["ans_queue"] (ahead of the LoginReady that follows) and VTexception_queue.
void tell_owner(nb::handle self, const std::string& text) {
  log_line(self, now_text() + " -" + text + "\n", true);
  nb::dict answer;
  answer[VTK("error")] = nb::str(text.c_str(), text.size());
  answer[VTK("return")] = true;
  req_back(self, answer, Py_False);
  push_exception_text(self, answer[VTK("error")]);
}

}  // namespace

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
  std::string told;
  bool lots = false;
  {
    DataLock hold(self);
    Native::LoginQuery& q = query_of(nat, which);
    if (!q.pending || n < q.first || n > q.asked || !responses::of_current_chain(self, id)) return;
    if (why.empty()) {
      // Any whole answer of this chain's tries is the broker's word.
      q.pending = false;
      if (which == LoginBook::kTrades && nat.trades_before) {
        Py_DECREF(nat.trades_before);
        nat.trades_before = nullptr;
      }
    } else {
      // An earlier try's late failure: the latest try is still on its way.
      if (n != q.asked) return;
      const double now = seconds_now();
      if (++q.failures == 1) q.first_failure = now;
      const std::string what = which == LoginBook::kOrders ? "委托" : "成交";
      if (q.failures < kTries &&
          now - q.first_failure < seconds_setting(self, "_login_query_retry", 10.0)) {
        log_stamped(self, "初始化查询" + what + "失败,重新查询(第" +
                              std::to_string(q.failures) + "次失败):" + why + "\n");
        ask(self, which);
        return;
      }
      q.pending = false;
      if (which == LoginBook::kOrders)
        end_order_rebook(self, false);
      else
        restore_trades(self);
      told = "初始化查询" + what + "失败" + std::to_string(q.failures) + "次,不再重试," + what +
             "簿保留已有记录,可能不完整:" + why;
    }
    lots = !nat.lots_asked && !nat.login_queries[0].pending && !nat.login_queries[1].pending;
    if (lots) nat.lots_asked = true;
  }
  if (!told.empty()) tell_owner(self, told);
  if (lots)
    for (const char* q : {"ReqQryInvestorPosition", "ReqQryInvestorPositionCombineDetail",
                          "ReqQryInvestorPositionDetail"})
      responses::queue_no_back(self, q);
}

}  // namespace vantrel::trader
