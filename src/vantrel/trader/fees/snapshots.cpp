// Blocking snapshot queries: the depth-market-data snapshot of one instrument and the trading
// account as the broker reports them, and the current quote from the quote book when it holds one.
#include "trader/fees/support.h"
#include "trader/quotes/quotes.h"
#include "trader/session/session.h"
#include "trader/session_attrs.h"

namespace vantrel::trader::fees {

namespace {

struct Snapshot {
  const char* request;
  // Its answer is handed to the caller on the binding's thread, and its query goes ahead of the
  // queries waiting in the query channel: an order waits for it.
  bool reads_ahead;
  const char* wait_setting;
  double wait_default;
  const char* failed;
  const char* timed_out;
};

const Snapshot kDepth{"ReqQryDepthMarketData", true, "_snapshot_answer_timeout", 60.0,
                      " -查询合约行情快照超时或其他错误,参数:", " -查询合约行情快照超时,参数:"};
const Snapshot kAccount{"ReqQryTradingAccount", false, "_account_answer_timeout", 30.0,
                        " -查询资金账户超时或其他错误,参数:", " -查询资金账户超时,参数:"};

// Answer messages the binding's thread may file ahead of the response worker while a snapshot is
// awaited: a day's whole answer of a busy account (20,000 trades) is read through to the
// snapshot's, while the records held meanwhile stay bounded.
constexpr double kReadAhead = 32768;

void log_snapshot(nb::handle self, const char* head, nb::handle i) {
  // A query the stop cut short is no network trouble.
  if (native(self).stopping.load()) return;
  log_line(self, now_text() + head + text(i) + "请检查网络\n");
}

// While a caller waits for a snapshot, the binding's thread reads on past a slow booking, up to
// _snapshot_read_ahead answer messages waiting: the snapshot's answer comes behind the rest of the
// answer in flight, and only its receipt is waited for.
class ReadingAhead {
 public:
  ReadingAhead(nb::handle self, bool on) : nat_(on ? &native(self) : nullptr) {
    if (!nat_) return;
    nat_->read_ahead = static_cast<long long>(
        session::seconds_setting(self, "_snapshot_read_ahead", kReadAhead));
    ++nat_->snapshot_waits;
    nat_->answer_backlog.wake();
  }
  ~ReadingAhead() {
    if (nat_) --nat_->snapshot_waits;
  }
  ReadingAhead(const ReadingAhead&) = delete;
  ReadingAhead& operator=(const ReadingAhead&) = delete;

 private:
  Native* nat_;
};

nb::object query(nb::handle self, nb::handle i, const Snapshot& s) {
  ReadingAhead ahead(self, s.reads_ahead);
  Query q = blocking_query(self, s.request, i, s.reads_ahead);
  if (!q.queued || q.outcome.is_none()) {
    if (q.queued) wait_answer(self, q.id, 0);  // an answer that still comes is not kept
    log_snapshot(self, s.failed, i);
    return nb::none();
  }
  try {
    nb::object answer =
        wait_answer(self, q.id, session::seconds_setting(self, s.wait_setting, s.wait_default));
    if (answer.is_none()) throw std::runtime_error("no answer");
    nb::dict result;
    if (!answer.is(Py_True)) result.update(answer);
    return result;
  } catch (nb::python_error&) {
  } catch (std::exception&) {
  }
  log_snapshot(self, s.timed_out, i);
  return nb::none();
}

}  // namespace

nb::object book_quote(nb::handle self, nb::handle id) {
  nb::object entry = get_or_none(SESSION_ATTR(self, "_Quote"), id);
  if (entry.is_none()) return nb::object();
  int unsub = PySequence_Contains(SESSION_ATTR(self, "_UnsubQuote").ptr(), id.ptr());
  if (unsub < 0) throw nb::python_error();
  return unsub == 0 ? entry : nb::object();
}

void add_snapshot_methods(nb::dict ns) {
  ns[VTK("_snapshot_answer_timeout")] = 60.0;  // seconds a snapshot query waits for its answer
  ns[VTK("_account_answer_timeout")] = 30.0;   // seconds an account query waits for its answer
  ns[VTK("_snapshot_read_ahead")] = nb::int_(static_cast<long long>(kReadAhead));
  def_method(
      ns, "get_quote",
      [](nb::handle self, nb::handle i) -> nb::object {
        nb::object id = item(i, VTK("InstrumentID"));
        nb::object entry = book_quote(self, id);
        if (entry.is_valid()) return entry;
        nb::object snapshot = query(self, i, kDepth);
        // A tick booked while the snapshot was asked may show a later market than the answer.
        entry = book_quote(self, id);
        if (entry.is_valid() && (snapshot.is_none() || !quotes::snapshot_newer(snapshot, entry)))
          return entry;
        return snapshot;
      },
      nb::arg("i"));
  def_method(
      ns, "get_market_data", [](nb::handle self, nb::handle i) { return query(self, i, kDepth); },
      nb::arg("i"));
  def_method(
      ns, "get_account_ctp", [](nb::handle self, nb::handle i) { return query(self, i, kAccount); },
      nb::arg("i"));
}

}  // namespace vantrel::trader::fees
