// The position-detail book, and the queries its last answer starts during the login chain.
#include "trader/responses/account_work.h"
#include "trader/responses/responses.h"

namespace vantrel::trader::responses {

namespace {

nb::object trade_type_code(nb::handle tt) {
  if (is_text(tt, "#") || is_text(tt, "")) return nb::str("0");
  return nb::borrow(tt);
}

// Distinct instrument ids of the details whose Volume is (held false) or is not (held true) 0, in
// order of first appearance.
nb::list instruments_of(nb::handle book, bool held) {
  nb::list out;
  nb::object seen = nb::steal(PySet_New(nullptr));
  for (nb::handle d : nb::list(book.attr(VTK("values"))())) {
    bool zero = num(key(d, VTK("Volume"))) == 0;
    if (zero == held) continue;
    nb::object iid = key(d, VTK("InstrumentID"));
    if (PySet_Contains(seen.ptr(), iid.ptr()) == 1) continue;
    PySet_Add(seen.ptr(), iid.ptr());
    out.append(iid);
  }
  return out;
}

void trade_cost_query(nb::handle self, nb::handle iid, nb::handle ins) {
  queue_no_back(self, "ReqQryOptionInstrTradeCost",
                {{"InstrumentID", iid},
                 {"InputPrice", key(ins, VTK("StrikePrice"))},
                 {"UnderlyingPrice", nb::int_(0)},
                 {"HedgeFlag", nb::str("1")}});
}

// The rate, snapshot and account queries that close the login chain; the back-test asks only for
// rates.
void chain_queries(nb::handle self, bool have_rows, bool backtest) {
  for (const char* q : {"ReqQryInstrumentMarginRate", "ReqQryInstrumentCommissionRate",
                        "ReqQryOptionInstrCommRate"})
    queue_no_back(self, q);
  nb::object book = nb::getattr(self, VTK("_PositionDetailDict"));
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  if (have_rows) {
    for (nb::handle iid : instruments_of(book, false)) {
      nb::object ins = get_or_none(table, iid);
      bool option = !ins.is_none() && is_option_type(get_or_none(ins, VTK("OptionsType")));
      if (!option) {
        queue_no_back(self, "ReqQryInstrumentMarginRate", {{"InstrumentID", iid}});
        queue_no_back(self, "ReqQryInstrumentCommissionRate", {{"InstrumentID", iid}});
      } else {
        trade_cost_query(self, iid, ins);
        queue_no_back(self, "ReqQryOptionInstrCommRate", {{"InstrumentID", iid}});
      }
    }
    for (nb::handle iid : instruments_of(book, true)) {
      nb::object ins = get_or_none(table, iid);
      if (ins.is_none()) continue;  // neither its kind nor a snapshot can be asked for
      if (is_option_type(get_or_none(ins, VTK("OptionsType")))) trade_cost_query(self, iid, ins);
      if (!backtest) queue_no_back(self, "ReqQryDepthMarketData", {{"InstrumentID", iid}});
    }
  }
  if (!backtest) queue_no_back(self, "ReqQryTradingAccount");
}

}  // namespace

void on_position_detail(nb::handle self, const Message& m, const Paths& p) {
  nb::object book = nb::getattr(self, VTK("_PositionDetailDict"));
  if (m.record) {
    DataLock hold(self);
    nb::object r = m.rsp;
    std::string k = text(key(r, VTK("InstrumentID"))) + text(key(r, VTK("OpenDate"))) +
                    text(key(r, VTK("Direction"))) + text(key(r, VTK("TradeID"))) +
                    text(trade_type_code(key(r, VTK("TradeType"))));
    nb::str named(k.c_str(), k.size());
    WholeAnswerRecord noted(native(self), m.id, book, named, key(r, VTK("InstrumentID")),
                            VTK("Volume"));
    // A copy of the lots taken before a return booked since (a close) leaves what it wrote.
    upsert_word(self, m, WordBook::kDetails, book, k);
    whole_answer_names(native(self), m.id, k, true);
  } else if (!m.rsp.is_none() && truthy(m.rsp)) {
    whole_answer_names(native(self), m.id, std::string(), false);
  }
  if (!m.last) return;
  bool login = false, worked_out = false;
  nb::object iid = m.record ? key(m.rsp, VTK("InstrumentID")) : nb::object(nb::none());
  nb::list moved;  // the instruments whose position the answer changed, once each
  {
    DataLock hold(self);
    login = is_login(self);
    if (login && m.record) moved.append(iid);
    // Every instrument whose lots the answer added or resized, not only its last record's.
    for (const std::string& id : whole_answer_moved(native(self), m.id)) {
      nb::str i(id.c_str(), id.size());
      if (login && PySequence_Contains(moved.ptr(), i.ptr()) == 0) moved.append(i);
    }
    for (nb::handle lot : whole_answer_settles(self, m.msg, m.id, book)) {
      nb::object gone = key(lot, VTK("InstrumentID"));
      if (login && PySequence_Contains(moved.ptr(), gone.ptr()) == 0) moved.append(gone);
    }
    for (nb::handle id : moved) position_now(self, id);
    log_stamped(self, "查询账户持仓明细成功\n", false);
    bool held = false;
    std::string body;
    if (!m.backtest && nb::len(book) > 0 &&
        trade_file_text(self, TradeBook::kDetails, book, body)) {
      // As with a re-login's trades (on_trade): the file from the book, the mirror when read.
      mark_trade_mirror(self, TradeBook::kDetails);
      write_text_file(self, p.positiondetail, body);
      held = true;
    } else {
      nb::object df = pl::frame_of_values(book);
      if (!pl::is_empty(df)) {
        df = m.backtest ? pl::sort_by_numbers(df, {{"OpenDate", false}, {"TradeID", true}})
                        : pl::sort_by_numbers(
                              df, {{"OpenDate", false}, {"TradeID", true}, {"Direction", true}});
        nb::setattr(self, VTK("_PositionDetailData"), df);
        write_book_file(self, df, p.positiondetail);
        held = true;
      } else {
        nb::setattr(self, VTK("_PositionDetailData"), df);
      }
    }
    if (!login) chain_queries(self, held, m.backtest);
    worked_out = work_out_after_books(self);
  }
  if (worked_out) push_account(self);
  if (m.backtest) {
    nb::object cache = nb::getattr(self, VTK("_Position"));
    if (nb::len(cache) > 0) push_positions(self, cache);
  } else if (nb::len(moved) > 0) {
    nb::object cache = nb::getattr(self, VTK("_Position"));
    nb::dict pos;
    for (nb::handle id : moved) {
      nb::object entry = get_or_none(cache, id);
      if (!entry.is_none()) pos[id] = entry;
    }
    if (nb::len(pos) > 0) push_positions(self, pos);
  }
}

}  // namespace vantrel::trader::responses
