// The results of a finished replay: the 18-column result table, the summary merged with the
// driver's risk metrics, backtest_result.csv and the printed report.
#include <cmath>
#include <string>

#include "backtest/replay/replay.h"
#include "py/polars.h"
#include "trader/books.h"
#include "trader/session/session.h"

namespace vantrel::backtest::replay {

namespace {

using trader::item;
using trader::truthy;

constexpr const char* kColumns[18] = {
    "ctp_datetime",   "TradingDay",   "InstrumentID", "Direction",  "CombOffsetFlag", "LimitPrice",
    "VolumeTraded",   "win",          "profit",       "PreBalance", "Balance",        "Available",
    "PositionProfit", "float_profit", "CloseProfit",  "CurrMargin", "Commission",     "risk_ratio"};

nb::object checked(PyObject* o) {
  if (!o) throw nb::python_error();
  return nb::steal(o);
}
nb::object sub(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object div(nb::handle a, nb::handle b) {
  return checked(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
nb::object mul(nb::handle a, nb::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }

// The rows as they stand once the workers are done, cut to the table's columns; a column that
// no row carries is an error, as selecting it from the whole rows would be.
nb::list table_rows(nb::handle rows) {
  nb::list out;
  bool seen[18] = {};
  for (nb::handle row : rows) {
    nb::dict cut;
    for (int i = 0; i < 18; ++i) {
      nb::object v = trader::get_or_none(row, nb::str(kColumns[i]));
      if (!seen[i] && trader::has_key(row, nb::str(kColumns[i]))) seen[i] = true;
      cut[kColumns[i]] = v;
    }
    out.append(cut);
  }
  for (int i = 0; i < 18; ++i)
    if (!seen[i]) {
      PyErr_Format(PyExc_KeyError, "no result row carries the column %s", kColumns[i]);
      throw nb::python_error();
    }
  return out;
}

// The row whose figures are the run's last: the day row the quote worker kept current, unless a
// fill row came after its last update.
nb::object last_row(nb::handle self, nb::list rows) {
  ReplayState& st = replay_state(self);
  Py_ssize_t n = static_cast<Py_ssize_t>(nb::len(rows));
  if (st.day_row >= 0 && st.day_row < n && st.rows_when_written == n) return rows[st.day_row];
  return rows[n - 1];
}

}  // namespace

void write_results(nb::handle self, const std::string& incomplete) {
  nb::handle pl = pl::polars();
  nb::object bt = nb::getattr(self, VTK("backtest"));
  nb::list rows;
  nb::object first, last;
  {
    trader::DataLock hold(self);
    rows = nb::list(nb::getattr(self, VTK("_result_data")));
    if (nb::len(rows) == 0) return;
    first = rows[0];
    last = last_row(self, rows);
  }
  nb::object col = pl.attr("col");
  nb::list names;
  for (const char* c : kColumns) names.append(nb::str(c));
  nb::object datas =
      pl.attr("DataFrame")(table_rows(rows), nb::arg("infer_schema_length") = nb::none())
          .attr("select")(names)
          .attr("filter")(col("ctp_datetime").attr("__ge__")(bt.attr("start_datetime")))
          .attr("sort")("ctp_datetime");
  if (nb::cast<long long>(datas.attr("height")) == 0) return;
  nb::object close_data = datas.attr("filter")(col("win").attr("is_not_null")());
  auto height = [](nb::handle df) { return nb::cast<long long>(df.attr("height")); };

  nb::object start = item(first, VTK("PreBalance"));
  nb::object end = item(last, VTK("Balance"));
  nb::object profit = sub(end, start);
  nb::object nan = nb::float_(NAN);

  nb::dict result;
  result["期初权益"] = start;
  result["期末权益"] = end;
  result["利润总额"] = profit;
  result["手续费总额"] = datas["Commission"].attr("max")();
  long long days =
      nb::cast<long long>(sub(bt.attr("end_datetime"), bt.attr("start_datetime")).attr("days"));
  // A span shorter than a day has no annual figure; the report is still written.
  result["平均年化收益率"] =
      days == 0 ? nan : div(mul(div(profit, start), nb::int_(365)), nb::int_(days));
  long long closes = height(close_data);
  nb::object wins = close_data.attr("filter")(col("win").attr("__eq__")(1));
  nb::object losses = close_data.attr("filter")(col("win").attr("__eq__")(-1));
  result["胜率"] =
      closes == 0
          ? nb::object(nb::int_(0))
          : nb::object(nb::float_(static_cast<double>(height(wins)) / static_cast<double>(closes)));
  nb::object a = wins["profit"].attr("mean")();
  nb::object b = losses["profit"].attr("mean")();
  if (a.is_none() || !truthy(a)) a = nb::float_(0.0);
  result["盈亏比"] =
      (b.is_none() || !truthy(b)) ? nan : checked(PyNumber_Negative(div(a, b).ptr()));
  result["风险度均值"] = datas["risk_ratio"].attr("mean")();
  result["开仓次数"] =
      nb::int_(height(datas.attr("filter")(col("CombOffsetFlag").attr("__eq__")("Open"))));
  result["平仓次数"] =
      nb::int_(height(close_data.attr("filter")(col("CombOffsetFlag").attr("__ne__")("Open"))));
  result.attr("update")(bt.attr("calculate_risk_metrics")(datas));

  std::string path = trader::text_of(bt.attr("result_file")) + "/backtest_result.csv";
  datas.attr("write_csv")(nb::str(path.c_str()));
  // A run that ended early says so ahead of its figures, with the reason.
  std::string head =
      incomplete.empty() ? "回测结果:\n" : "回测结果(未完成," + incomplete + "):\n";
  std::string report = head + nb::repr(result).c_str();
  trader::session::py_print()(nb::str(report.c_str()));
  if (!truthy(bt.attr("draw_line"))) bt.attr("finish_backtest")(datas);
}

}  // namespace vantrel::backtest::replay
