// The CSV writer thread: rewrites the trade, position-detail, combination-leg and order files
// when the return workers ask for it.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "frame/deadline.h"
#include "frame/frame.h"
#include "frame/heap_return.h"
#include "py/gil.h"
#include "trader/responses/responses.h"

namespace vantrel::trader::responses {

namespace {

// Seconds between two writes of the live session's order file, and of its trade files.
constexpr double kOrderFileGap = 0.1;
constexpr double kTradeFileGap = 1.0;
// Seconds between two returns of the heap's free pages by the live writer (frame/heap_return.h):
// a session's books grow all day, and the copies and floods between them should not stay
// resident beside them.
constexpr double kHeapReturnGap = 10.0;

// Frames taken from the books under data_lock, written to their files after it is released.
using Writes = std::vector<std::pair<nb::object, std::string>>;
// The same for files whose text was formed from the books themselves.
using Texts = std::vector<std::pair<std::string, std::string>>;

// The trade files, formed from their books since a fill changed them: as text from the records
// read in slices (kept_trade_text, which takes data_lock itself), or framed into the mirrors when
// the records hold what only the framing writes.
void save_trades(nb::handle self, const std::string& folder, Writes& out, Texts& texts) {
  static const char* const mirrors[] = {"_TradeData", "_PositionDetailData",
                                        "_PositionCombineDetailData"};
  static const TradeBook kinds[] = {TradeBook::kTrades, TradeBook::kDetails,
                                    TradeBook::kCombineDetails};
  static const char* const names[] = {"/trade.csv", "/positiondetailtrade.csv",
                                      "/positioncombinetrade.csv"};
  for (size_t i = 0; i < 3; ++i) {
    std::string body;
    if (kept_trade_text(self, kinds[i], body)) {
      if (!body.empty()) texts.emplace_back(std::move(body), folder + names[i]);
      continue;
    }
    // Order entry and the return workers change the books under data_lock: the frame taken
    // here is whole. It is written after, so the lock is not held over the disk.
    DataLock hold(self);
    nb::object df = nb::getattr(self, mirrors[i]);
    if (!pl::is_empty(df)) out.emplace_back(df, folder + names[i]);
  }
}

void save_orders(nb::handle self, const std::string& folder, Writes& out);

// An order return costs the rows it changed, not a framing of the whole book: order.csv from the
// kept rows, or framed whole (for `out`) when they do not serve.
void write_order_file(nb::handle self, const std::string& folder, bool kept, Writes& out) {
  if (kept && save_order_file(self, folder + "/order.csv")) return;
  DataLock hold(self);
  save_orders(self, folder, out);
}

void save_orders(nb::handle self, const std::string& folder, Writes& out) {
  nb::object orders = nb::getattr(self, VTK("_OrderDict"));
  if (nb::len(orders) == 0) return;
  // The whole day's (or run's) book: built a column at a time, in memory proportional to it.
  nb::object df = pl::frame_of_values_by_columns(orders);
  nb::setattr(self, VTK("_OrderData"), df);
  if (!pl::is_empty(df)) out.emplace_back(pl::without(df, "trades_list"), folder + "/order.csv");
}

}  // namespace

void write_order_file_now(nb::handle self) {
  Writes writes;
  write_order_file(self, text(nb::getattr(self, VTK("_logfile"))), true, writes);
  for (auto& [df, path] : writes) write_book_file(self, df, path);
}

void write_book_file(nb::handle self, nb::handle df, const std::string& path) {
  try {
    pl::write_csv(df, path);
  } catch (nb::python_error& e) {
    frame::write_failed(self, e, "rtn_queue");
  }
}

void save_data(nb::handle self, bool with_trades, bool (*defer)(nb::handle self),
               bool kept_order_file, double order_gap, double trade_gap, double heap_gap) {
  using Clock = std::chrono::steady_clock;
  frame::HeapReturn<Clock> heap(heap_gap);
  if (heap_gap > 0) frame::keep_heap_tops_trimmed();
  nb::object queue = nb::getattr(self, VTK("_save_data_queue"));
  static PyObject* const empty =
      nb::object(nb::module_::import_("queue").attr("Empty")).release().ptr();
  bool trades = false, orders = false;  // files asked for and not yet written
  bool stop = false;
  auto take = [&](nb::handle it) {
    if (is_stop(it)) {
      stop = true;
    } else if (is_text(it, "trade")) {
      trades = true;
      if (with_trades) mark_trade_mirrors(self);
    } else if (is_text(it, "order")) {
      orders = true;
    }
  };
  // Neither file is written again before its time; both start due.
  Clock::time_point orders_due{}, trades_due{};
  bool deferred = false;  // the owner held the last requests back: wait for the next one
  auto after = [](double gap) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(gap));
  };
  for (;;) {
    // Every write takes the whole books, so the requests that queued up meanwhile are served by
    // one write of each file asked for: the files end the same, and a burst of fills does not
    // cost a rewrite each. A file still waiting for its time is not left for the next request.
    if (deferred || (!trades && !orders)) take(queue.attr(VTK("get"))());
    while (!stop && !truthy(queue.attr(VTK("empty"))())) take(queue.attr(VTK("get_nowait"))());
    // While the owner says so (a back-test's replay runs), the requests only mark the files: a
    // rewrite per fill would make a run's cost grow with the square of its fills. The next
    // request after that, or the stop, writes them as they then stand.
    deferred = !stop && defer && defer(self);
    if (deferred) continue;
    // The order file is the whole day's book, rewritten and flushed to disk on each write: at
    // one order return after another it would be written again and again, megabytes each time,
    // beside the strategy's own order entries. The trade files are the day's trades and details,
    // each written from a framing of its whole book. So each kind's writes keep their gap apart;
    // what the returns ask for meanwhile is written by the one write at the end of the gap, or at
    // once at the stop. The order file goes with the trade files' write.
    frame::wait_until_due<Clock>(
        [&] {
          Clock::time_point due = trades ? trades_due : Clock::time_point::max();
          return orders ? std::min(due, orders_due) : due;
        },
        [&] { return !stop && (orders || trades); },
        [&](double left) {
          try {
            take(queue.attr(VTK("get"))(nb::arg("timeout") = left));
          } catch (nb::python_error& e) {
            if (!e.matches(empty)) throw;
          }
        });
    // A later reading of the steady clock: a time that came above has come here too.
    const bool trades_now = trades && (stop || Clock::now() >= trades_due);
    Writes writes;
    Texts texts;
    std::string folder = text(nb::getattr(self, VTK("_logfile")));
    if (trades_now && with_trades) save_trades(self, folder, writes, texts);
    for (auto& [body, path] : texts) write_text_file(self, path, body);
    texts.clear();
    for (auto& [df, path] : writes) write_book_file(self, df, path);
    writes.clear();
    if (orders) write_order_file(self, folder, kept_order_file, writes);
    if (orders && order_gap > 0) orders_due = after(order_gap);
    if (trades_now) {
      if (trade_gap > 0) trades_due = after(trade_gap);
      trades = false;
    }
    orders = false;
    for (auto& [df, path] : writes) write_book_file(self, df, path);
    writes.clear();
    if (stop) return;
    heap.maybe([] { py::without_gil([] { frame::return_free_heap(); }); });
  }
}

void add_csv_writer(nb::dict ns) {
  def_method(ns, "_save_data", [](nb::handle self) {
    save_data(self, true, nullptr, true, kOrderFileGap, kTradeFileGap, kHeapReturnGap);
  });
}

}  // namespace vantrel::trader::responses

namespace vantrel::trader {

void trade_books_changed(nb::handle self) {
  responses::mark_trade_mirrors(self);
  nb::getattr(self, VTK("_save_data_queue")).attr(VTK("put_nowait"))(nb::str("trade"));
}

}  // namespace vantrel::trader
