// The broker's position summaries, combination details and combination legs.
#include "trader/combinations/combinations.h"
#include "trader/responses/account_work.h"
#include "trader/responses/responses.h"

namespace vantrel::trader::responses {

namespace {

// The margins of one instrument's cache entry summed over its broker position records, from
// `zero` on; an instrument without an entry is left alone.
void refresh_margins(nb::handle book, nb::handle cache, nb::handle x, nb::handle zero) {
  nb::object entry = get_or_none(cache, x);
  if (entry.is_none()) return;
  nb::object L = nb::borrow(zero), S = L, E = L;
  for (nb::handle r : nb::list(book.attr(VTK("values"))())) {
    if (!key(r, VTK("InstrumentID")).equal(x)) continue;
    nb::object dir = key(r, VTK("PosiDirection"));
    if (is_text(dir, "2"))
      L = L + key(r, VTK("UseMargin"));
    else if (is_text(dir, "3"))
      S = S + key(r, VTK("UseMargin"));
    E = E + key(r, VTK("ExchangeMargin"));
  }
  put(entry, VTK("margin_long"), L);
  put(entry, VTK("margin_short"), S);
  put(entry, VTK("exch_margin"), E);
  put(entry, VTK("margin"), L + S);
}

}  // namespace

void on_investor_position(nb::handle self, const Message& m, const Paths& p) {
  nb::object book = nb::getattr(self, VTK("_PositionDict"));
  if (m.record) {
    DataLock hold(self);
    std::string k = text(key(m.rsp, VTK("InstrumentID"))) + text(key(m.rsp, VTK("PosiDirection"))) +
                    text(key(m.rsp, VTK("PositionDate")));
    upsert_word(self, m, WordBook::kPositions, book, k);
  }
  if (!m.last) return;
  nb::object cache = nb::getattr(self, VTK("_Position"));
  FrameTurn& turn = native(self).position_frame;
  unsigned long long mine = 0;
  nb::list rows;
  {
    DataLock hold(self);
    if (is_login(self) && m.backtest) {
      // Every instrument of the book is refreshed, not only the one of the answer's last record.
      nb::object seen = nb::steal(PySet_New(nullptr));
      for (nb::handle r : nb::list(book.attr(VTK("values"))())) {
        nb::object x = key(r, VTK("InstrumentID"));
        if (PySet_Contains(seen.ptr(), x.ptr()) == 1) continue;
        PySet_Add(seen.ptr(), x.ptr());
        if (PyUnicode_Check(x.ptr()) &&
            PyUnicode_Find(x.ptr(), nb::str("&").ptr(), 0, PY_SSIZE_T_MAX, 1) >= 0)
          position_now(self, x);  // a combination's margins come from the position service
        else
          refresh_margins(book, cache, x, nb::int_(0));
      }
    } else if (is_login(self) && m.record) {
      refresh_margins(book, cache, key(m.rsp, VTK("InstrumentID")), nb::float_(0.0));
    }
    if (m.backtest)
      log_stamped(self, "查询账户持仓汇总成功\n", false);
    else
      log_stamped(
          self,
          "查询账户持仓汇总成功,nRequestID:" + text(m.id) + ",参数:" + record_text(m.kw) + "\n",
          false);
    rows = copy_records(nb::list(book.attr(VTK("values"))()), turn, mine);
  }
  const bool lazy = lazy_mirrors(self);
  nb::object df;
  if (!lazy) df = pl::frame(rows);
  bool newest;
  {
    DataLock hold(self);
    newest = lazy ? keep_frame_rows(self, turn, mine, Mirror::kPositions, rows)
                  : set_frame(self, turn, mine, VTK("_PositionData"), df);
  }
  // Written after data_lock is let go: the order entries and the return workers do not wait on
  // the disk. A build overtaken by a later one leaves the file to it. The text is formed from
  // the records themselves unless they hold what only the framing writes.
  if (newest && nb::len(rows) > 0) {
    std::string text;
    if (book_text(rows, text)) {
      write_text_file(self, p.positionsfile, text);
    } else {
      if (!df.is_valid()) df = pl::frame(rows);
      write_book_file(self, df, p.positionsfile);
    }
  }
  bool login = is_login(self);
  if (m.backtest) {
    if (nb::len(cache) > 0) push_positions(self, cache);
    return;
  }
  if (login && nb::len(cache) > 0) push_positions(self, cache);
  nb::object subs = nb::getattr(self, VTK("_Subscribequeue"));
  if (!login && !subs.is_none()) {
    nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
    nb::list ids;
    nb::object seen = nb::steal(PySet_New(nullptr));
    for (nb::handle r : nb::list(book.attr(VTK("values"))())) {
      nb::object iid = key(r, VTK("InstrumentID"));
      if (PySet_Contains(seen.ptr(), iid.ptr()) == 1 || !has_key(table, iid)) continue;
      PySet_Add(seen.ptr(), iid.ptr());
      ids.append(iid);
    }
    nb::dict sub;
    sub[VTK("Subscribe")] = ids;
    push_to(self, VTK("_Subscribequeue"), "Subscribequeue", sub, true);
  }
}

void on_combine_detail(nb::handle self, const Message& m, const Paths& p) {
  nb::object book = nb::getattr(self, VTK("_PositionCombineDetailDict"));
  // The back-test books only combinations its instrument table knows.
  // Nor does an answer received before the connect that emptied the book: it names no leg.
  bool book_it =
      m.record &&
      (!m.backtest ||
       has_key(nb::getattr(self, VTK("_ProductPropertyDict")), key(m.rsp, VTK("CombInstrumentID")))) &&
      word_may_write_book(native(self), WordBook::kCombDetails, word_of(m.msg));
  if (book_it) {
    DataLock hold(self);
    nb::object r = m.rsp;
    nb::str k = combinations::leg_key(r);
    if (!m.backtest) combinations::take_front_name(self, book, r, k);
    WholeAnswerRecord noted(native(self), m.id, book, k, key(r, VTK("CombInstrumentID")),
                            VTK("TotalAmt"));
    upsert_word(self, m, WordBook::kCombDetails, book, text_of(k));
    whole_answer_names(native(self), m.id, text_of(k), true);
  } else if (!m.rsp.is_none() && truthy(m.rsp)) {
    whole_answer_names(native(self), m.id, std::string(), false);
  }
  if (book_it && !m.backtest) {
    nb::object r = m.rsp;
    nb::object digits = key(r, VTK("ComTradeID")).attr(VTK("replace"))(" ", "");
    long long n = nb::cast<long long>(nb::module_::import_("builtins").attr(VTK("int"))(digits));
    if (n > nb::cast<long long>(nb::getattr(self, VTK("_ComTradeID"))))
      nb::setattr(self, VTK("_ComTradeID"), nb::int_(n));
  }
  if (!m.last) return;
  nb::list combs;  // the combinations whose position the answer changed, once each
  bool removed = false, worked_out = false;
  {
    DataLock hold(self);
    if (m.record) combs.append(key(m.rsp, VTK("CombInstrumentID")));
    // Every combination whose leg rows the answer added or resized, not only its last record's.
    for (const std::string& id : whole_answer_moved(native(self), m.id)) {
      nb::str c(id.c_str(), id.size());
      if (PySequence_Contains(combs.ptr(), c.ptr()) == 0) combs.append(c);
    }
    for (nb::handle row : whole_answer_settles(self, m.msg, m.id, book)) {
      removed = true;
      nb::object gone = key(row, VTK("CombInstrumentID"));
      if (PySequence_Contains(combs.ptr(), gone.ptr()) == 0) combs.append(gone);
    }
    worked_out = work_out_after_books(self);
  }
  if (worked_out) push_account(self);
  if (nb::len(book) == 0 && !removed) return;
  if (is_login(self) && nb::len(combs) > 0) {
    nb::list ids;
    for (nb::handle comb : combs) {
      auto [leg1, leg2] = comb_legs(comb);
      for (nb::handle id : {nb::handle(comb), nb::handle(leg1), nb::handle(leg2)})
        if (PySequence_Contains(ids.ptr(), id.ptr()) == 0) ids.append(id);
    }
    for (nb::handle id : ids) position_now(self, id);
    nb::object cache = nb::getattr(self, VTK("_Position"));
    if (nb::len(cache) > 0 && !m.backtest) {
      nb::dict pos;
      for (nb::handle id : ids) pos[id] = get_or_none(cache, id);
      push_positions(self, pos);
    }
  }
  if (m.backtest) {
    nb::object cache = nb::getattr(self, VTK("_Position"));
    if (nb::len(cache) > 0) push_positions(self, cache);
  }
  DataLock hold(self);
  log_stamped(self, "查询账户组合持仓明细成功\n", false);
  nb::object df = pl::frame_of_values(book);
  nb::setattr(self, VTK("_PositionCombineDetailData"), df);
  if (pl::is_empty(df)) return;  // every row went: nothing to sort or write
  if (m.backtest)
    df = pl::sort_by_numbers(df, {{"OpenDate", false}, {"ComTradeID", true}});
  else
    df = pl::sort_by_numbers(
        df, {{"OpenDate", false}, {"TradeID", true}, {"ComTradeID", true}, {"Direction", true}});
  nb::setattr(self, VTK("_PositionCombineDetailData"), df);
  write_book_file(self, df, p.positioncombinfile);
}

void on_comb_leg(nb::handle self, const Message& m, const Paths&) {
  if (!m.record) {
    // An answer without records (and without an error, which never reaches here) is the broker
    // saying that no combination holds the leg: the query succeeded, so a waiting caller can tell
    // "none" from a failure.
    if (m.last && (m.rsp.is_none() || !truthy(m.rsp))) put(m.msg, VTK("pRspInfo"), nb::none());
    return;
  }
  // Both legs of a combination are kept, in LegID order; the first record of each leg stays.
  nb::object legs_by_comb = nb::getattr(self, VTK("_CombInstrumentIDs"));
  nb::object comb = key(m.rsp, VTK("CombInstrumentID"));
  nb::object legs = get_or_none(legs_by_comb, comb);
  if (legs.is_none()) {
    nb::list fresh;
    fresh.append(m.rsp);
    put(legs_by_comb, comb, fresh);
    return;
  }
  nb::object leg_id = get_or_none(m.rsp, VTK("LegID"));
  for (nb::handle l : legs)
    if (get_or_none(l, VTK("LegID")).equal(leg_id)) return;
  legs.attr(VTK("append"))(m.rsp);
  legs.attr(VTK("sort"))(nb::arg("key") =
                             nb::module_::import_("operator").attr(VTK("itemgetter"))("LegID"));
}

}  // namespace vantrel::trader::responses
