// Trade and book records as the trade-return workers (live and back-test) read and write them.
#include "trader/trade_returns/internal.h"

namespace vantrel::trader::trade_returns {

namespace {
// The length is passed along, so a text holding a null character keeps everything after it.
nb::object str_of(const std::string& s) { return nb::str(s.c_str(), s.size()); }
}  // namespace

// Fills the lot in place with copies of the record's fields. Later changes to the lot reach the
// record only through write_lot, and only for the fields whose bits are passed.
void read_lot(nb::handle rec, booking::Lot& l) {
  l.InstrumentID = field_text(rec, VTK("InstrumentID"));
  l.OpenDate = field_text(rec, VTK("OpenDate"));
  l.Direction = field_text(rec, VTK("Direction"));
  l.TradeID = field_text(rec, VTK("TradeID"));
  l.TradeType = field_text(rec, VTK("TradeType"));
  l.Volume = field_num(rec, VTK("Volume"));
  l.TimeFirstVolume = field_num(rec, VTK("TimeFirstVolume"));
  l.Margin = field_num(rec, VTK("Margin"));
  l.ExchMargin = field_num(rec, VTK("ExchMargin"));
  l.SettlementPrice = field_num(rec, VTK("SettlementPrice"));
  l.PositionProfitByDate = field_num(rec, VTK("PositionProfitByDate"));
  l.PositionProfitByTrade = field_num(rec, VTK("PositionProfitByTrade"));
  l.CloseProfitByDate = field_num(rec, VTK("CloseProfitByDate"));
  l.CloseProfitByTrade = field_num(rec, VTK("CloseProfitByTrade"));
  l.OpenPrice = field_num(rec, VTK("OpenPrice"));
  l.LastSettlementPrice = field_num(rec, VTK("LastSettlementPrice"));
  // The two margin rates may be None in a record and then count as whole-number 0; the fields
  // above are read without such a fallback here.
  nb::object mm = get_or_none(rec, VTK("MarginRateByMoney"));
  nb::object mv = get_or_none(rec, VTK("MarginRateByVolume"));
  l.MarginRateByMoney = mm.is_none() ? Num::I(0) : to_num(mm);
  l.MarginRateByVolume = mv.is_none() ? Num::I(0) : to_num(mv);
}

// Writes back just the fields named in bits and leaves the record's other keys as they are:
// kVolume | kMargin sets two keys. The identifying texts, OpenPrice, LastSettlementPrice and the
// margin rates have no bit here, so a booking cannot change them through this function.
void write_lot(nb::handle rec, const booking::Lot& l, unsigned bits) {
  using namespace booking;
  if (bits & kVolume) set_item(rec, VTK("Volume"), from_num(l.Volume));
  if (bits & kTimeFirstVolume) set_item(rec, VTK("TimeFirstVolume"), from_num(l.TimeFirstVolume));
  if (bits & kTradeType) set_item(rec, VTK("TradeType"), str_of(l.TradeType));
  if (bits & kMargin) set_item(rec, VTK("Margin"), from_num(l.Margin));
  if (bits & kExchMargin) set_item(rec, VTK("ExchMargin"), from_num(l.ExchMargin));
  if (bits & kSettlementPrice) set_item(rec, VTK("SettlementPrice"), from_num(l.SettlementPrice));
  if (bits & kPositionProfitByDate)
    set_item(rec, VTK("PositionProfitByDate"), from_num(l.PositionProfitByDate));
  if (bits & kPositionProfitByTrade)
    set_item(rec, VTK("PositionProfitByTrade"), from_num(l.PositionProfitByTrade));
  if (bits & kCloseProfitByDate)
    set_item(rec, VTK("CloseProfitByDate"), from_num(l.CloseProfitByDate));
  if (bits & kCloseProfitByTrade)
    set_item(rec, VTK("CloseProfitByTrade"), from_num(l.CloseProfitByTrade));
}

void read_leg(nb::handle d, booking::LegRecord& r) {
  r.ComTradeID = field_text(d, VTK("ComTradeID"));
  r.OpenDate = field_text(d, VTK("OpenDate"));
  r.TradeID = field_text(d, VTK("TradeID"));
  r.InstrumentID = field_text(d, VTK("InstrumentID"));
  r.Direction = field_text(d, VTK("Direction"));
  r.CombInstrumentID = field_text(d, VTK("CombInstrumentID"));
  // One lookup serves both forms of the leg number, so LegID and LegID_text come from the same
  // value.
  nb::object leg = item(d, VTK("LegID"));
  r.LegID = to_num(leg).i;
  r.LegID_text = text_of(leg);
  r.TotalAmt = field_num(d, VTK("TotalAmt"));
  r.Margin = field_num(d, VTK("Margin"));
  r.ExchMargin = field_num(d, VTK("ExchMargin"));
}

// Tells whether the books were rebuilt since the fill was taken in. A fill with a word is judged
// by whether that word may still write the details book. With word 0, the trade book must still
// hold the very object that was taken in; an equal copy or a missing entry counts as rebuilt.
// Without a taken record the answer is false.
bool fill_in_rebuilt_books(nb::handle self, const Batch& b) {
  Native& nat = native(self);
  if (b.word != 0) return !word_may_write_book(nat, WordBook::kDetails, b.word);
  if (!b.taken.is_valid() || b.taken.is_none()) return false;
  nb::object held = get_or_none(nb::getattr(self, VTK("_TradeDict")), b.trade_id);
  return !held.is(b.taken);
}

// Does nothing for a batch that does not set counts_traded.
void fill_in_lots(nb::handle self, const Batch& b) {
  if (b.counts_traded) note_fill_in_lots(self, b.order_id, b.trade_id, b.rsp, b.word, b.t);
}

// Files a trade return and hands back its id and record through the reference arguments. False
// means the trade was already filed and the caller must not book it again.
bool book_trade(nb::handle self, nb::object& rsp, nb::object& trade_id, bool on_the_way,
                unsigned long long word) {
  std::string id = trade_id_text(rsp);
  trade_id = str_of(id);
  nb::object trades = nb::getattr(self, VTK("_TradeDict"));
  // Looked at in the hold that files the trade: a query answer files trades under data_lock too.
  DataLock hold(self);
  nb::object filed = get_or_none(trades, trade_id);
  // Erasing the mark uses it up: a return whose trade a query answer filed first passes once, and
  // the same return sent again is refused.
  if (!filed.is_none() && !native(self).fills_answered_first.erase(id)) return false;
  nb::object tt = get_or_none(rsp, VTK("TradeType"));
  // A TradeType of one null character is stored as "0", so later text comparisons see an ordinary
  // digit.
  if (PyUnicode_Check(tt.ptr()) && PyUnicode_GetLength(tt.ptr()) == 1 &&
      PyUnicode_ReadChar(tt.ptr(), 0) == 0)
    set_item(rsp, VTK("TradeType"), nb::str("0"));
  // FrontID 1 and SessionID 23 give "1_23". Both added keys are set before filing, so a merge into
  // an existing record carries them too.
  std::string fs = text_of(nb::getattr(self, VTK("_FrontID"))) + "_" +
                   text_of(nb::getattr(self, VTK("_SessionID")));
  set_item(rsp, VTK("FrontID_SessionID"), str_of(fs));
  set_item(rsp, VTK("trade_id"), trade_id);
  // An older word does not stop the booking: it only keeps this return from overwriting a record
  // already filed.
  const bool newer = word_may_write(native(self), WordBook::kTrades, id, word);
  if (newer) word_wrote(native(self), WordBook::kTrades, id, word);
  if (filed.is_none()) {
    set_item(trades, trade_id, rsp);
  } else {
    // Filed by a query answer ahead of this return: the record takes the return in, as it takes
    // a later answer in, unless the answer is the newer word, and stays the book's own (the
    // book's indexes keep it).
    if (newer) filed.attr("update")(rsp);
    // The caller goes on with the book's own object, which the identity test in
    // fill_in_rebuilt_books relies on.
    rsp = filed;
  }
  if (on_the_way) note_fill_taken(self, id);
  return true;
}

}  // namespace vantrel::trader::trade_returns

namespace vantrel::trader {

// The query answer's side of book_trade: it decides whether a return that comes later for the same
// trade is still to be booked.
void trade_answered(nb::handle self, const std::string& trade_id, bool fresh, bool in_lots) {
  Native& nat = native(self);
  // With the mark gone, book_trade refuses a later return for a filed trade, so its volume is not
  // booked twice.
  if (in_lots) {
    // An answer from a dropped link filed it first; the new login's lots hold it.
    if (nat.fills_answered_first.erase(trade_id)) nat.frozen.fills_on_the_way.erase(trade_id);
    return;
  }
  // A trade that was not newly filed changes no marks.
  if (!fresh) return;
  // This mark lets the trade's own return through book_trade although the trade is already filed.
  nat.fills_answered_first.insert(trade_id);
  note_fill_taken(self, trade_id);
}

}  // namespace vantrel::trader
