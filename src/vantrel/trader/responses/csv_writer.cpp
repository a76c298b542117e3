// The CSV writer thread: rewrites the trade, position-detail, combination-leg and order files
// when the return workers ask for it.
#include "trader/responses/responses.h"

namespace vantrel::trader::responses {

namespace {

void save_trades(nb::handle self) {
  std::string folder = text(nb::getattr(self, VTK("_logfile")));
  nb::object trades = nb::getattr(self, VTK("_TradeDict"));
  if (nb::len(trades) > 0) {
    nb::list subset;
    for (const char* c : {"InstrumentID", "Direction", "TradeID"}) subset.append(nb::str(c));
    nb::object df = pl::frame_of_values(trades).attr(VTK("unique"))(
        nb::arg("subset") = subset, nb::arg("keep") = "last");
    nb::setattr(self, VTK("_TradeData"), df);
    if (!pl::is_empty(df)) {
      df = nb::getattr(self, VTK("sort_by_datetime"))(df, "TradeDate", "TradeTime");
      nb::setattr(self, VTK("_TradeData"), df);
      pl::write_csv(df, folder + "/trade.csv");
    }
  }
  nb::object details = nb::getattr(self, VTK("_PositionDetailDict"));
  if (nb::len(details) > 0) {
    nb::object df = pl::sort_by_numbers(
        pl::frame_of_values(details), {{"OpenDate", false}, {"TradeID", true}, {"Direction", true}});
    nb::setattr(self, VTK("_PositionDetailData"), df);
    if (!pl::is_empty(df)) pl::write_csv(df, folder + "/positiondetailtrade.csv");
  }
  nb::object legs = nb::getattr(self, VTK("_PositionCombineDetailDict"));
  if (nb::len(legs) > 0) {
    nb::object df = pl::frame_of_values(legs);
    nb::setattr(self, VTK("_PositionCombineDetailData"), df);
    if (!pl::is_empty(df)) {
      df = pl::sort_by_numbers(df, {{"OpenDate", false}, {"TradeID", true}, {"ComTradeID", true},
                                    {"Direction", true}});
      nb::setattr(self, VTK("_PositionCombineDetailData"), df);
      pl::write_csv(df, folder + "/positioncombinetrade.csv");
    }
  }
}

void save_orders(nb::handle self) {
  nb::object orders = nb::getattr(self, VTK("_OrderDict"));
  if (nb::len(orders) == 0) return;
  nb::object df = pl::frame_of_values(orders);
  nb::setattr(self, VTK("_OrderData"), df);
  if (!pl::is_empty(df))
    pl::write_csv(pl::without(df, "trades_list"),
                  text(nb::getattr(self, VTK("_logfile"))) + "/order.csv");
}

}  // namespace

void save_data(nb::handle self, bool with_trades) {
  nb::object queue = nb::getattr(self, VTK("_save_data_queue"));
  for (;;) {
    nb::object it = queue.attr(VTK("get"))();
    if (is_stop(it)) return;
    // Order entry and the return workers change the books under data_lock: the copy taken here
    // is whole.
    DataLock hold(self);
    if (is_text(it, "trade")) {
      if (with_trades) save_trades(self);
    }
    else if (is_text(it, "order"))
      save_orders(self);
  }
}

void add_csv_writer(nb::dict ns) {
  def_method(ns, "_save_data", [](nb::handle self) { save_data(self, true); });
}

}  // namespace vantrel::trader::responses
