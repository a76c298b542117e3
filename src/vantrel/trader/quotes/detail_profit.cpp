// _calculate_positiondetail: the profits of one instrument's position details computed column-wise
// over the DataFrame mirror, and the account's sums over all rows.
#include <chrono>

#include "py/polars.h"
#include "trader/books.h"
#include "trader/quotes/quotes.h"
#include "trader/session/session.h"

namespace vantrel::trader::quotes {

namespace {

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

nb::object calculate_positiondetail(nb::handle self, nb::handle quote, nb::handle VolumeMultiple,
                                    nb::handle LastPrice, nb::handle vol_gt0_expr,
                                    nb::handle is_today_expr, nb::handle buy_long) {
  double t0 = wall_seconds();
  nb::handle pl = pl::polars();
  nb::object ins;
  {
    DataLock hold(self);
    nb::object lit = pl.attr("lit"), col = pl.attr("col"), when = pl.attr("when");
    nb::object m = lit(VolumeMultiple);
    ins = lit(item(quote, VTK("InstrumentID")));
    nb::object p = lit(LastPrice);
    // Rows without an InstrumentID are no rows of the instrument; they stay with the others.
    nb::object selected = col("InstrumentID").attr("eq_missing")(ins);

    nb::object frame = nb::getattr(self, VTK("_PositionDetailData"));
    nb::object rows = frame.attr("filter")(selected);
    nb::object open = col("OpenPrice"), settle = col("LastSettlementPrice"), vol = col("Volume");
    nb::object zero = lit(0);
    auto side = [&](nb::handle base) {
      nb::object long_profit = ((p - base) * vol) * m;
      nb::object short_profit = ((base - p) * vol) * m;
      return when(buy_long).attr("then")(long_profit).attr("otherwise")(short_profit);
    };
    nb::object by_trade = side(open);
    nb::object by_date =
        when(is_today_expr).attr("then")(side(open)).attr("otherwise")(side(settle));
    nb::object date_col = when(vol_gt0_expr).attr("then")(by_date).attr("otherwise")(zero)
                              .attr("alias")("PositionProfitByDate");
    nb::object trade_col = when(vol_gt0_expr).attr("then")(by_trade).attr("otherwise")(zero)
                               .attr("alias")("PositionProfitByTrade");
    rows = rows.attr("with_columns")(date_col, trade_col);
    nb::object rest = frame.attr("filter")(selected.attr("not_")());
    nb::object marked = rest.attr("vstack")(rows);
    nb::object by_date_sum = marked["PositionProfitByDate"].attr("sum")();
    nb::object by_trade_sum = marked["PositionProfitByTrade"].attr("sum")();

    nb::setattr(self, VTK("_PositionDetailData"), marked);
    nb::object acc = nb::getattr(self, VTK("_AccountDict"));
    acc[VTK("PositionProfit")] = by_date_sum;
    acc[VTK("float_profit")] = by_trade_sum;
  }
  nb::object acc = nb::getattr(self, VTK("_AccountDict"));
  session::py_print()(nb::make_tuple("_calculate_positiondetail耗时2:", wall_seconds() - t0, ins,
                                     acc[VTK("PositionProfit")], acc[VTK("float_profit")]));
  return nb::none();
}

void add_detail_profit(nb::dict ns) {
  def_method(ns, "_calculate_positiondetail", &calculate_positiondetail, nb::arg("quote").none(),
             nb::arg("VolumeMultiple").none(), nb::arg("LastPrice").none(),
             nb::arg("vol_gt0_expr").none(), nb::arg("is_today_expr").none(),
             nb::arg("buy_long").none());
}

}  // namespace vantrel::trader::quotes
