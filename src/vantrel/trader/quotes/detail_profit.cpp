// _calculate_positiondetail: the profits of one instrument's position details computed column-wise
// over the DataFrame mirror, and the account's sums over all rows.
#include <chrono>

#include "py/polars.h"
#include "trader/books.h"
#include "trader/quotes/quotes.h"
#include "trader/session/session.h"

namespace vantrel::trader::quotes {

namespace {

// Wall-clock seconds since the epoch, used for the elapsed time in the printed line. A clock
// adjustment between two calls shows up in the difference.
double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Builds column expressions, runs them on the instrument's rows, stores a new frame with the
// results and writes the totals into the account. The caller supplies the row tests for volume,
// opening day and direction as expressions.
nb::object calculate_positiondetail(nb::handle self, nb::handle quote, nb::handle VolumeMultiple,
                                    nb::handle LastPrice, nb::handle vol_gt0_expr,
                                    nb::handle is_today_expr, nb::handle buy_long) {
  double t0 = wall_seconds();
  nb::handle pl = pl::polars();
  nb::object ins;
  {
    // Held from reading the frame until the new one and the account sums are stored. Released in
    // between, a frame stored by another thread would be overwritten with one built from older
    // rows.
    DataLock hold(self);
    nb::object lit = pl.attr(VTK("lit")), col = pl.attr(VTK("col")), when = pl.attr(VTK("when"));
    nb::object m = lit(VolumeMultiple);
    ins = lit(item(quote, VTK("InstrumentID")));
    nb::object p = lit(LastPrice);
    // Rows without an InstrumentID are no rows of the instrument; they stay with the others.
    nb::object selected = col("InstrumentID").attr(VTK("eq_missing"))(ins);

    nb::object frame = nb::getattr(self, VTK("_PositionDetailData"));
    nb::object rows = frame.attr(VTK("filter"))(selected);
    nb::object open = col("OpenPrice"), settle = col("LastSettlementPrice"), vol = col("Volume");
    nb::object zero = lit(0);
    // Both directions are built as expressions and buy_long picks one per row. With price 110,
    // base 100, volume 2 and multiplier 10, a long row gets 200 and a short row -200.
    auto side = [&](nb::handle base) {
      nb::object long_profit = ((p - base) * vol) * m;
      nb::object short_profit = ((base - p) * vol) * m;
      return when(buy_long).attr(VTK("then"))(long_profit).attr(VTK("otherwise"))(short_profit);
    };
    nb::object by_trade = side(open);
    // Differs from by_trade only for lots not opened today, which are measured from the last
    // settlement instead of the open price.
    nb::object by_date =
        when(is_today_expr).attr(VTK("then"))(side(open)).attr(VTK("otherwise"))(side(settle));
    nb::object date_col = when(vol_gt0_expr)
                              .attr(VTK("then"))(by_date)
                              .attr(VTK("otherwise"))(zero)
                              .attr(VTK("alias"))("PositionProfitByDate");
    nb::object trade_col = when(vol_gt0_expr)
                               .attr(VTK("then"))(by_trade)
                               .attr(VTK("otherwise"))(zero)
                               .attr(VTK("alias"))("PositionProfitByTrade");
    // Columns of these names are replaced in place. vstack below needs both frames to have the
    // same columns in the same order, so the stored frame must already hold these two.
    rows = rows.attr(VTK("with_columns"))(date_col, trade_col);
    nb::object rest = frame.attr(VTK("filter"))(selected.attr(VTK("not_"))());
    // The instrument's rows move to the end of the frame, so row order is not kept from one call
    // to the next.
    nb::object marked = rest.attr(VTK("vstack"))(rows);
    // The sums run over the whole frame: rows of other instruments count with the profits they
    // already held.
    nb::object by_date_sum = marked[VTK("PositionProfitByDate")].attr(VTK("sum"))();
    nb::object by_trade_sum = marked[VTK("PositionProfitByTrade")].attr(VTK("sum"))();

    // The attribute is pointed at a new frame, so a reader still holding the old one keeps its old
    // figures.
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
