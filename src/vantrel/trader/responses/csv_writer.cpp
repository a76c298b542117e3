// The CSV writer thread: rewrites the trade, position-detail, combination-leg and order files
// when the return workers ask for it.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "frame/deadline.h"
#include "frame/frame.h"
#include "trader/responses/responses.h"

namespace vantrel::trader::responses {

namespace {

// Seconds between two writes of the live session's order file.
constexpr double kOrderFileGap = 0.1;

// Frames taken from the books under data_lock, written to their files after it is released.
using Writes = std::vector<std::pair<nb::object, std::string>>;

void save_trades(nb::handle self, const std::string& folder, Writes& out) {
  nb::object trades = nb::getattr(self, VTK("_TradeDict"));
  if (nb::len(trades) > 0) {
    nb::list subset;
    for (const char* c : {"InstrumentID", "Direction", "TradeID"}) subset.append(nb::str(c));
    nb::object df = pl::frame_of_values_by_columns(trades).attr(VTK("unique"))(nb::arg("subset") = subset,
                                                                    nb::arg("keep") = "last",
                                                                    nb::arg("maintain_order") = true);
    nb::setattr(self, VTK("_TradeData"), df);
    if (!pl::is_empty(df)) {
      df = nb::getattr(self, VTK("sort_by_datetime"))(df, "TradeDate", "TradeTime");
      nb::setattr(self, VTK("_TradeData"), df);
      out.emplace_back(df, folder + "/trade.csv");
    }
  }
  nb::object details = nb::getattr(self, VTK("_PositionDetailDict"));
  if (nb::len(details) > 0) {
    nb::object df =
        pl::sort_by_numbers(pl::frame_of_values_by_columns(details),
                            {{"OpenDate", false}, {"TradeID", true}, {"Direction", true}});
    nb::setattr(self, VTK("_PositionDetailData"), df);
    if (!pl::is_empty(df)) out.emplace_back(df, folder + "/positiondetailtrade.csv");
  }
  nb::object legs = nb::getattr(self, VTK("_PositionCombineDetailDict"));
  if (nb::len(legs) > 0) {
    nb::object df = pl::frame_of_values_by_columns(legs);
    nb::setattr(self, VTK("_PositionCombineDetailData"), df);
    if (!pl::is_empty(df)) {
      df = pl::sort_by_numbers(
          df, {{"OpenDate", false}, {"TradeID", true}, {"ComTradeID", true}, {"Direction", true}});
      nb::setattr(self, VTK("_PositionCombineDetailData"), df);
      out.emplace_back(df, folder + "/positioncombinetrade.csv");
    }
  }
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

void write_book_file(nb::handle self, nb::handle df, const std::string& path) {
  try {
    pl::write_csv(df, path);
  } catch (nb::python_error& e) {
    frame::write_failed(self, e, "rtn_queue");
  }
}

void save_data(nb::handle self, bool with_trades, bool (*defer)(nb::handle self),
               bool kept_order_file, double order_gap) {
  using Clock = std::chrono::steady_clock;
  nb::object queue = nb::getattr(self, VTK("_save_data_queue"));
  static PyObject* const empty =
      nb::object(nb::module_::import_("queue").attr("Empty")).release().ptr();
  bool trades = false, orders = false;  // files asked for and not yet written
  bool stop = false;
  auto take = [&](nb::handle it) {
    if (is_stop(it))
      stop = true;
    else if (is_text(it, "trade"))
      trades = true;
    else if (is_text(it, "order"))
      orders = true;
  };
  Clock::time_point orders_due{};  // the order file is not written again before then
  for (;;) {
    // Every write takes the whole books, so the requests that queued up meanwhile are served by
    // one write of each file asked for: the files end the same, and a burst of fills does not
    // cost a rewrite each.
    for (nb::object it = queue.attr(VTK("get"))();;) {
      take(it);
      if (stop || truthy(queue.attr(VTK("empty"))())) break;
      it = queue.attr(VTK("get_nowait"))();
    }
    // While the owner says so (a back-test's replay runs), the requests only mark the files: a
    // rewrite per fill would make a run's cost grow with the square of its fills. The next
    // request after that, or the stop, writes them as they then stand.
    if (!stop && defer && defer(self)) continue;
    // The order file is the whole day's book, rewritten and flushed to disk on each write: at
    // one order return after another it would be written again and again, megabytes each time,
    // beside the strategy's own order entries. Its writes keep `order_gap` apart; what the
    // returns ask for meanwhile is written by the one write at the end of the gap, or sooner
    // with the trade files or the stop.
    frame::wait_until_due<Clock>(
        orders_due, [&] { return orders && !trades && !stop; },
        [&](double left) {
          try {
            take(queue.attr(VTK("get"))(nb::arg("timeout") = left));
          } catch (nb::python_error& e) {
            if (!e.matches(empty)) throw;
          }
        });
    Writes writes;
    std::string folder = text(nb::getattr(self, VTK("_logfile")));
    if (trades && with_trades) {
      // Order entry and the return workers change the books under data_lock: the copy taken
      // here is whole. The files are written after it, so the lock is not held over the disk.
      DataLock hold(self);
      save_trades(self, folder, writes);
    }
    for (auto& [df, path] : writes) write_book_file(self, df, path);
    writes.clear();
    // An order return costs the rows it changed, not a framing of the whole book.
    if (orders && !(kept_order_file && save_order_file(self, folder + "/order.csv"))) {
      DataLock hold(self);
      save_orders(self, folder, writes);
    }
    if (orders && order_gap > 0)
      orders_due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(order_gap));
    trades = orders = false;
    for (auto& [df, path] : writes) write_book_file(self, df, path);
    if (stop) return;
  }
}

void add_csv_writer(nb::dict ns) {
  def_method(ns, "_save_data",
             [](nb::handle self) { save_data(self, true, nullptr, true, kOrderFileGap); });
}

}  // namespace vantrel::trader::responses
