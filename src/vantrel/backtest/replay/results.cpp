// The results of a replay: the 18-column result table, the summary merged with the driver's
// risk metrics, the driver's picture or metrics file, backtest_result.csv and the printed report.
#include <cmath>
#include <string>
#include <vector>

#include "backtest/replay/replay.h"
#include "frame/frame.h"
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

// The rows as they stand once the workers are done, cut to the table's columns: the table made a
// column at a time, each column's list let go of once its Series stands (a dict per row, or every
// column's list at once, cost several times the table). A column that no row carries is an
// error, as selecting it from the whole rows would be.
nb::object table_of(nb::handle rows) {
  nb::handle pl = pl::polars();
  const Py_ssize_t n = static_cast<Py_ssize_t>(nb::len(rows));
  nb::dict columns;
  for (int i = 0; i < 18; ++i) {
    nb::str key(kColumns[i]);
    nb::object list = nb::steal(PyList_New(n));
    if (!list.is_valid()) throw nb::python_error();
    bool seen = false;
    Py_ssize_t at = 0;
    for (nb::handle row : rows) {
      nb::object v = trader::get_or_none(row, key);
      if (!seen && trader::has_key(row, key)) seen = true;
      PyList_SET_ITEM(list.ptr(), at++, v.release().ptr());
    }
    if (!seen) {
      PyErr_Format(PyExc_KeyError, "no result row carries the column %s", kColumns[i]);
      throw nb::python_error();
    }
    columns[key] = pl.attr("Series")(key, list, nb::arg("strict") = false);
  }
  return pl.attr("DataFrame")(columns);
}

// The latest replayed quote in the book, or none when nothing was replayed.
nb::object latest_quote(nb::handle self) {
  nb::object latest = nb::none(), when = nb::none();
  nb::object book = nb::getattr(self, VTK("_Quote"));
  for (nb::handle q : nb::list(book.attr("values")())) {
    nb::object t = trader::get_or_none(q, VTK("datetime"));
    if (t.is_none()) continue;
    if (when.is_none() || t.attr("__gt__")(when).is(Py_True)) {
      when = t;
      latest = nb::borrow(q);
    }
  }
  return latest;
}

// The quote a run's closing row is stamped with: the book's latest, unless it is later than the
// last replayed quote whose marking is in the account (a run cut between a quote's booking and
// its marking, or a snapshot of a row not handled yet): then that one.
nb::object closing_quote(nb::handle self) {
  nb::object latest = latest_quote(self);
  const ReplayState& st = replay_state(self);
  if (latest.is_none() || !st.marked_time.is_valid() || st.marked_time.is_none()) return latest;
  if (!item(latest, VTK("datetime")).attr("__gt__")(st.marked_time).is(Py_True)) return latest;
  nb::dict marked;
  marked[VTK("datetime")] = st.marked_time;
  marked[VTK("InstrumentID")] = st.marked_id;
  marked[VTK("TradingDay")] = st.marked_day;
  return marked;
}

constexpr long long kRowsPerSlice = 10000;

nb::object files() { return nb::module_::import_("tarvesk._files"); }

// Every file a run may write in its folder: the table, the driver's picture and its metrics file.
constexpr const char* kResultFiles[] = {"backtest_result.csv", "backtest_equity.png",
                                        "backtest_metrics.json"};

// Writes the table to `path` whole or not at all, as the driver writes its own files (a temporary
// file beside it, flushed, then renamed into place), so a reader that waits for the file never
// sees half of it; a file the system refuses (an OSError) is told with the file and the reason,
// and the report still follows, so a folder that went away loses the file only. The owner is told
// on its channels too: one that reads them (a sweep) learns that its run left no file. A file not
// written, whatever stopped it, takes the earlier run's file of that name with it: this run's
// other results never stand beside it as if it were theirs.
void write_table(nb::handle self, nb::handle datas, const std::string& path) {
  nb::object files = nb::module_::import_("tarvesk._files");
  nb::str where(path.c_str(), path.size());
  try {
    nb::object table = nb::borrow(datas);
    // A slice of rows at a time: the text of the whole table at once would cost its own size.
    nb::object write = nb::cpp_function([table](nb::handle file) {
      const long long rows = nb::cast<long long>(table.attr("height"));
      for (long long at = 0; at < rows; at += kRowsPerSlice)
        table.attr("slice")(at, kRowsPerSlice)
            .attr("write_csv")(file, nb::arg("include_header") = (at == 0));
    });
    files.attr("write_whole")(where, write);
  } catch (nb::python_error& e) {
    // Anything but the file system's refusal is a failure to make the file (see ResultStage).
    if (!e.matches(PyExc_OSError)) {
      files.attr("note_earlier")(where, e.value());
      throw;
    }
    nb::object earlier = files.attr("drop_earlier")(where);
    std::string text = "回测结果未能写入: " +
                       trader::text_of(files.attr("failure_text")(where, e.value(), earlier));
    trader::session::py_print()(nb::str(text.c_str()));
    tell_owner(self, text);
  }
}

}  // namespace

namespace {

// The result stage of one run: the closing row, the table and its figures, the driver's picture
// or metrics file, backtest_result.csv and the report, each made on its own. A part that fails is
// left out and the run is marked incomplete with the error from then on (the driver's marks, the
// closing row of the CSV, the report's head), so what is written after the failure says so; the
// owner is told once everything that can be written is. A file that cannot be written (an
// OSError) is told as such and marks nothing: the results it would hold are whole.
class ResultStage {
 public:
  ResultStage(nb::handle self, const std::string& incomplete)
      : self_(self), bt_(nb::getattr(self, VTK("backtest"))), reason_(incomplete) {}

  void run() {
    part("结果文件夹未能读取", [&] { note_standing(); });
    part("收盘行未能生成", [&] { closing_row(); });
    part("回测结果未能标记", [&] { bt_.attr("data_dfs") = nb::list(); });
    mark();
    part("结果表未能生成", [&] { make_table(); });
    part("回测结果汇总未能计算", [&] { summarize(); });
    if (datas_.is_valid())
      part("回测指标未能计算",
           [&] { summary_.attr("update")(bt_.attr("calculate_risk_metrics")(datas_)); });
    // Each written result carries a failure of what came before it: the picture (a driver that
    // draws, the likeliest to fail), the table's file, the metrics file (a driver that does not
    // draw; it writes null for what it cannot compute), the report.
    part("资金曲线图未能绘制",
         [&] { bt_.attr("push_draw_data")(nb::none(), nb::none(), nb::none(), nb::none()); });
    // A table that could not be made leaves no file: the earlier run's goes below.
    if (datas_.is_valid()) part("结果表文件未能生成", [&] { write_csv(); });
    if (!nothing_ && !truthy(bt_.attr("draw_line")))
      part("回测指标文件未能生成", [&] {
        bt_.attr("finish_backtest")(datas_.is_valid() ? datas_ : nb::object(nb::none()));
      });
    part("此前运行的结果文件未能删除", [&] { drop_unwritten(); });
    if (!nothing_) part("回测结果报告未能输出", [&] { report(); });
    part("回测结果未能写入", [&] { tell_write_failures(self_); });
    for (const std::string& text : told_) {
      try {
        trader::session::py_print()(nb::str(text.c_str(), text.size()));
      } catch (nb::python_error& e) {
        e.discard_as_unraisable(__func__);
      }
      try {
        tell_owner(self_, text);
      } catch (nb::python_error& e) {
        e.discard_as_unraisable(__func__);
      }
    }
  }

 private:
  // Runs one part; what it raises is noted as the failure `what` (see the class).
  template <class F>
  void part(const char* what, F&& make) {
    try {
      make();
      return;
    } catch (nb::python_error& e) {
      failed(what, nb::borrow(e.value()));
    } catch (const std::exception& e) {
      failed(what, runtime_error(e.what()));
    } catch (...) {
      failed(what, runtime_error("unknown C++ failure"));
    }
  }

  static nb::object runtime_error(const char* text) {
    return nb::module_::import_("builtins").attr("RuntimeError")(text);
  }

  // The failure's line "what: Type: message" joins the reason the run is marked with; the owner
  // is told it with the traceback.
  void failed(const char* what, nb::handle error) {
    nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
    std::string line = std::string(what) + ": " + trader::text_of(type.attr("__name__"));
    std::string message = trader::text_of(error);
    if (!message.empty()) line += ": " + message.substr(0, message.find('\n'));
    reason_ = reason_.empty() ? line : reason_ + "; " + line;
    std::string text = "回测结果未能生成: " + line;
    try {
      nb::object lines = nb::module_::import_("traceback").attr("format_exception")(error);
      text += "\n" + trader::text_of(nb::str("").attr("join")(lines));
    } catch (nb::python_error& e) {
      e.discard_as_unraisable(__func__);
    }
    told_.push_back(std::move(text));
    mark();
  }

  // What the driver's picture and metrics say of the run: finished, or why and up to which
  // quote it stopped.
  void mark() {
    try {
      bool finished = reason_.empty();
      bt_.attr("finished") = nb::bool_(finished);
      bt_.attr("stop_reason") =
          finished ? nb::object(nb::none()) : nb::object(nb::str(reason_.c_str(), reason_.size()));
      bt_.attr("stopped_at") = finished ? nb::object(nb::none()) : last_;
    } catch (nb::python_error& e) {
      e.discard_as_unraisable(__func__);
    }
  }

  // The result files in the folder before this run writes any: an earlier run's.
  // The order log an earlier run left joins them, as it stood when the session was made.
  void note_standing() {
    const std::string folder = trader::text_of(bt_.attr("result_file"));
    nb::list paths;
    for (const char* name : kResultFiles) paths.append(nb::str((folder + "/" + name).c_str()));
    standing_ = files().attr("standing")(paths);
    nb::object& order_log = replay_state(self_).earlier_order_log;
    if (order_log.is_valid()) standing_.attr("update")(order_log);
  }

  // A result file this run did not write (the picture of a run that does not draw, the metrics
  // file of one that does, any file of a run with nothing to write) goes too: an earlier run's
  // file never stands beside this run's results. One the system keeps is told, as a file not
  // written is.
  void drop_unwritten() {
    if (!standing_.is_valid()) return;
    for (nb::handle kept : files().attr("drop_unwritten")(standing_)) {
      std::string text = "本次运行未写的结果文件: " + trader::text_of(kept);
      trader::session::py_print()(nb::str(text.c_str(), text.size()));
      tell_owner(self_, text);
    }
  }


  // The run's last quote time is known first, so a closing row that fails still leaves it.
  void closing_row() {
    {
      trader::DataLock hold(self_);
      nb::object quote = closing_quote(self_);
      if (!quote.is_none()) last_ = item(quote, VTK("datetime"));
    }
    last_ = add_closing_row(self_, !reason_.empty());
    closed_ = true;
  }

  // The table of the rows as they stand, cut to the span; none made when nothing was replayed.
  // A table whose trim fails is kept whole.
  void make_table() {
    nb::list rows;
    {
      trader::DataLock hold(self_);
      rows = nb::list(nb::getattr(self_, VTK("_result_data")));
    }
    nothing_ = nb::len(rows) == 0;
    if (nothing_) return;
    first_ = rows[0];
    final_ = rows[nb::len(rows) - 1];
    nb::list names;
    for (const char* c : kColumns) names.append(nb::str(c));
    datas_ = table_of(rows).attr("select")(names);
    rows = nb::list();
    // Rows before the start (the run's first row, which has no time) are left out. They lead the
    // table, which then loses them by a slice, without the copy a filter makes.
    nb::object when = datas_.attr("get_column")("ctp_datetime");
    if (nb::cast<long long>(when.attr("null_count")()) ==
        nb::cast<long long>(datas_.attr("height"))) {
      nothing_ = true;  // no row has a time: nothing was replayed
      datas_ = nb::object();
      return;
    }
    nb::object keep =
        when.attr("is_not_null")().attr("__and__")(when.attr("__ge__")(bt_.attr("start_datetime")));
    long long height_all = nb::cast<long long>(datas_.attr("height"));
    long long drop = height_all - nb::cast<long long>(keep.attr("sum")());
    if (drop > 0) {
      if (truthy(keep.attr("slice")(drop).attr("all")()))
        datas_ = datas_.attr("slice")(drop);
      else
        datas_ = datas_.attr("filter")(keep);
    }
    if (!truthy(datas_.attr("get_column")("ctp_datetime").attr("is_sorted")()))
      datas_ = datas_.attr("sort")("ctp_datetime", nb::arg("maintain_order") = true);
    if (nb::cast<long long>(datas_.attr("height")) == 0) {
      nothing_ = true;
      datas_ = nb::object();
    }
  }

  // The summary: the start and end equity from the first and last rows, and the counts and
  // means taken in one pass over the table's columns (a filtered copy of the table for each
  // would cost as much as the table).
  void summarize() {
    if (!first_.is_valid()) return;
    nb::object start = item(first_, VTK("PreBalance"));
    nb::object end = item(final_, VTK("Balance"));
    nb::object profit = sub(end, start);
    summary_["期初权益"] = start;
    summary_["期末权益"] = end;
    summary_["利润总额"] = profit;
    if (!datas_.is_valid()) return;
    nb::handle pl = pl::polars();
    nb::object col = pl.attr("col");
    nb::object won = col("win").attr("__eq__")(1);
    nb::object lost = col("win").attr("__eq__")(-1);
    nb::object closing = col("win").attr("is_not_null")();
    nb::object opening = col("CombOffsetFlag").attr("__eq__")("Open");
    nb::list figures;
    figures.append(closing.attr("sum")().attr("alias")("closes"));
    figures.append(won.attr("sum")().attr("alias")("wins"));
    figures.append(col("profit").attr("filter")(won).attr("mean")().attr("alias")("won"));
    figures.append(col("profit").attr("filter")(lost).attr("mean")().attr("alias")("lost"));
    figures.append(opening.attr("sum")().attr("alias")("opens"));
    figures.append(closing.attr("__and__")(col("CombOffsetFlag").attr("__ne__")("Open"))
                       .attr("sum")()
                       .attr("alias")("closings"));
    nb::object counted = datas_.attr("select")(figures).attr("row")(0, nb::arg("named") = true);
    nb::object nan = nb::float_(NAN);
    summary_["手续费总额"] = datas_["Commission"].attr("max")();
    long long days =
        nb::cast<long long>(sub(bt_.attr("end_datetime"), bt_.attr("start_datetime")).attr("days"));
    // A span shorter than a day has no annual figure; the report is still written.
    summary_["平均年化收益率"] =
        days == 0 ? nan : div(mul(div(profit, start), nb::int_(365)), nb::int_(days));
    long long closes = nb::cast<long long>(counted["closes"]);
    long long wins = nb::cast<long long>(counted["wins"]);
    summary_["胜率"] =
        closes == 0
            ? nb::object(nb::int_(0))
            : nb::object(nb::float_(static_cast<double>(wins) / static_cast<double>(closes)));
    nb::object a = counted["won"];
    nb::object b = counted["lost"];
    if (a.is_none() || !truthy(a)) a = nb::float_(0.0);
    summary_["盈亏比"] =
        (b.is_none() || !truthy(b)) ? nan : checked(PyNumber_Negative(div(a, b).ptr()));
    summary_["风险度均值"] = datas_["risk_ratio"].attr("mean")();
    summary_["开仓次数"] = nb::int_(nb::cast<long long>(counted["opens"]));
    summary_["平仓次数"] = nb::int_(nb::cast<long long>(counted["closings"]));
  }

  // backtest_result.csv; a run marked incomplete by a failure here has its closing row (the
  // table's last) say so, as a run that stopped early does.
  void write_csv() {
    if (!reason_.empty() && closed_) {
      nb::object at = nb::make_tuple(nb::int_(nb::cast<long long>(datas_.attr("height")) - 1),
                                     nb::str("CombOffsetFlag"));
      datas_.attr("__setitem__")(at, "Incomplete");
    }
    write_table(self_, datas_, csv_path());
  }

  std::string csv_path() const {
    return trader::text_of(bt_.attr("result_file")) + "/" + kResultFiles[0];
  }

  // A run that ended early says so ahead of its figures, with the reason.
  void report() {
    std::string head = reason_.empty() ? "回测结果:\n" : "回测结果(未完成," + reason_ + "):\n";
    std::string text = head + nb::repr(summary_).c_str();
    trader::session::py_print()(nb::str(text.c_str(), text.size()));
  }

  nb::handle self_;
  nb::object bt_;
  std::string reason_;            // why the run is incomplete; empty while it is not
  nb::object last_ = nb::none();  // the closing row's time (none: nothing was replayed)
  bool closed_ = false;           // the closing row is the table's last
  bool nothing_ = false;          // no row was replayed: there are no results to write
  nb::object first_, final_;      // the first and last result rows
  nb::object datas_;              // the table, when it could be made
  nb::dict summary_;
  nb::object standing_;            // the result files an earlier run left, by identity
  std::vector<std::string> told_;  // each failure, with its traceback
};

}  // namespace

void note_earlier_order_log(nb::handle self) {
  try {
    std::string path = trader::text_of(nb::getattr(self, VTK("_logfile"))) + "/order.csv";
    nb::list paths;
    paths.append(nb::module_::import_("os").attr("path").attr("normpath")(nb::str(path.c_str())));
    replay_state(self).earlier_order_log = files().attr("standing")(paths);
  } catch (nb::python_error& e) {
    // Not known: the file stays as it stands, as before this rule.
    e.discard_as_unraisable(__func__);
  }
}

void close_results(nb::handle self, const std::string& incomplete) {
  ResultStage(self, incomplete).run();
  // The CSV writer held its files back while the replay ran: now they are written. Asked once
  // the results are made, so that the two never hold their frames at once.
  try {
    nb::getattr(self, VTK("_save_data_queue")).attr("put")("order");
  } catch (nb::python_error& e) {
    e.discard_as_unraisable(__func__);
  }
}

nb::object result_row(nb::handle quote, nb::handle account) {
  const frame::Imports& im = frame::imports();
  nb::dict keys;
  keys[VTK("ctp_datetime")] = item(quote, VTK("datetime"));
  keys[VTK("Direction")] = "";
  keys[VTK("CombOffsetFlag")] = "";
  keys[VTK("win")] = nb::none();
  keys[VTK("profit")] = 0.0;
  keys[VTK("InstrumentID")] = item(quote, VTK("InstrumentID"));
  // The running total on every row, so Balance = PreBalance + PositionProfit + CloseProfit -
  // Commission holds on each and the column never falls; a row that is no fill has no price.
  keys[VTK("Commission")] = item(account, VTK("Commission"));
  keys[VTK("LimitPrice")] = nb::none();
  keys[VTK("TradingDay")] = item(quote, VTK("TradingDay"));
  return im.copy.attr("deepcopy")(account)
      .attr("update")(im.Order())
      .attr("update")(keys)
      .attr("to_dict")();
}

nb::dict draw_point(nb::handle row) {
  nb::object round = nb::module_::import_("builtins").attr("round");
  nb::dict point;
  point["current_datetime"] = item(row, VTK("ctp_datetime"));
  point["current_balance"] = round(item(row, VTK("Balance")), 2);
  point["pre_balance"] = round(item(row, VTK("PreBalance")), 2);
  point["current_risk_ratio"] = round(item(row, VTK("risk_ratio")), 4);
  return point;
}

void note_marked(nb::handle self, nb::handle quote) {
  // Per row: the three values are kept as they are, made into a quote only at the close.
  ReplayState& st = replay_state(self);
  st.marked_time = trader::get_or_none(quote, VTK("datetime"));
  st.marked_id = trader::get_or_none(quote, VTK("InstrumentID"));
  st.marked_day = trader::get_or_none(quote, VTK("TradingDay"));
}

nb::object add_closing_row(nb::handle self, bool incomplete) {
  nb::object row;
  nb::object bt = nb::getattr(self, VTK("backtest"));
  bool replayed = true;
  {
    trader::DataLock hold(self);
    nb::object quote = closing_quote(self);
    if (quote.is_none()) {
      if (!incomplete) return nb::none();
      // Stopped before a row was handled: the table still closes, at the start of the span with
      // the opening account, so that its CSV too says the run is incomplete; nothing was replayed.
      replayed = false;
      nb::dict start;
      start[VTK("datetime")] = bt.attr("start_datetime");
      start[VTK("InstrumentID")] = "";
      start[VTK("TradingDay")] = nb::none();
      quote = std::move(start);
    }
    row = result_row(quote, nb::getattr(self, VTK("_AccountDict")));
    if (incomplete) row[VTK("CombOffsetFlag")] = "Incomplete";
    nb::getattr(self, VTK("_result_data")).attr("append")(row);
  }
  if (truthy(bt.attr("draw_line"))) bt.attr("push_draw_data")(**draw_point(row));
  return replayed ? item(row, VTK("ctp_datetime")) : nb::none();
}

void tell_write_failures(nb::handle self) {
  nb::object failures =
      nb::getattr(nb::getattr(self, VTK("backtest")), "write_failures", nb::none());
  if (failures.is_none() || !PyList_Check(failures.ptr())) return;
  nb::list told = nb::list(failures);
  failures.attr("clear")();
  for (nb::handle f : told) tell_owner(self, "回测结果未能写入: " + trader::text_of(f));
}

}  // namespace vantrel::backtest::replay
