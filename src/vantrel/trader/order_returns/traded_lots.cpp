// Lots the order returns report traded before the trade returns put them into the lots. The broker
// books a fill before it reports it, and its order return comes a few hundred microseconds ahead of
// the trade return (or after it): a close sent on the order return must find the lots its open
// traded, and a second close must not find the lots the first one traded away.
//
// Every count changes under data_lock, in the same hold as the books it answers for: the order
// return's traded lots with the order book, a fill's booking with the lots themselves. A reader
// that takes the lots and these counts in one hold so counts each traded lot once, whichever of
// the two returns came first.
#include "trader/books.h"
#include "trader/fees/fees.h"
#include "trader/responses/account_work.h"
#include "trader/responses/responses.h"

namespace vantrel::trader {

namespace {

using Unbooked = FrozenState::Unbooked;
using Entries = std::map<std::string, Unbooked>;

// The book an order's entry belongs in; null for an order whose traded lots are not counted (an
// open of a combination, which books leg by leg).
Entries* entries_of(FrozenState& st, const booking::WorkingOrder& o) {
  if (o.offset.empty()) return nullptr;
  if (!o.opens()) return &st.unbooked;
  return o.instrument.find('&') == std::string::npos ? &st.unbooked_opens : nullptr;
}

// What is left traded and not booked; the entry goes once its order works no more and nothing is.
void settle(Entries& book, Entries::iterator it) {
  long long booked = 0;
  for (const auto& [tid, volume] : it->second.booked) booked += volume;
  long long left = it->second.traded - booked;
  if (left <= 0 && it->second.ended) {
    book.erase(it);
    return;
  }
  it->second.order.volume = static_cast<double>(left > 0 ? left : 0);
}

// The volume of a trade as its order's traded lots count it: a combination's fills of its second
// leg trade the same combinations as those of its first.
long long counted_volume(nb::handle trade, const std::string& order_instrument) {
  long long v = 0;
  if (!nb::try_cast(item(trade, VTK("Volume")), v)) return 0;
  std::size_t amp = order_instrument.find('&');
  if (amp == std::string::npos) return v;
  std::size_t blank = order_instrument.rfind(' ', amp);
  std::size_t from = blank == std::string::npos ? 0 : blank + 1;
  return text_of(item(trade, VTK("InstrumentID"))) == order_instrument.substr(from, amp - from)
             ? v
             : 0;
}

// A new entry starts with the order's trades that are in the lots already: booked before this
// return came, or brought by the login chain's answers, from which the lots were rebuilt.
Unbooked fresh_entry(nb::handle self, FrozenState& st, nb::handle record,
                     const booking::WorkingOrder& o) {
  Unbooked u{o, 0, false, {}};
  for (const nb::object& t : responses::trades_of_order(self, record)) {
    std::string tid = trade_id_text(t);
    if (!st.fills_on_the_way.count(tid)) u.booked[tid] = counted_volume(t, o.instrument);
  }
  return u;
}

}  // namespace

void note_traded(nb::handle self, nb::handle order_id, nb::handle record) {
  FrozenState& st = native(self).frozen;
  nb::object traded = get_or_none(record, VTK("VolumeTraded"));
  long long n = 0;
  // A validation, not a fast path: only a plain whole number counts as traded lots.
  if (!PyLong_CheckExact(traded.ptr()) || !nb::try_cast(traded, n)) return;
  std::string id = text_of(order_id);
  if (n <= 0 && !st.unbooked.count(id) && !st.unbooked_opens.count(id)) return;
  booking::WorkingOrder o = fees::working_of(record);
  Entries* book = entries_of(st, o);
  if (!book) return;
  auto it = book->find(id);
  if (it == book->end()) it = book->emplace(id, fresh_entry(self, st, record, o)).first;
  if (n > it->second.traded) it->second.traded = n;
  it->second.ended = !o.alive;
  settle(*book, it);
  if (book == &st.unbooked_opens) fees::recount_order(self, id);
}

void note_fill_taken(nb::handle self, const std::string& trade_id) {
  native(self).frozen.fills_on_the_way.insert(trade_id);
}

void note_fill_in_lots(nb::handle self, nb::handle order_id, nb::handle trade_id,
                       nb::handle trade, unsigned long long word, double t) {
  FrozenState& st = native(self).frozen;
  ++st.into_lots;
  std::string tid = text_of(trade_id);
  st.fills_on_the_way.erase(tid);
  std::string id = text_of(order_id);
  for (Entries* book : {&st.unbooked, &st.unbooked_opens}) {
    auto it = book->find(id);
    if (it == book->end()) continue;
    // An order return that comes after this finds the fill in the trade book, off the way.
    it->second.booked[tid] = counted_volume(trade, it->second.order.instrument);
    settle(*book, it);
    if (book == &st.unbooked_opens) fees::recount_order(self, id);
  }
  // The fill's margin has left the frozen amounts for the lots; the account counts it once it is
  // worked out, which an open's funds check does first.
  responses::fill_in_lots(self, word, t);
}

void add_traded_opens(nb::handle self, nb::handle id, booking::HeldVolumes& held) {
  FrozenState& st = native(self).frozen;
  if (st.unbooked_opens.empty()) return;
  std::string instrument = text_of(id);
  for (const auto& [order_id, u] : st.unbooked_opens) {
    if (u.order.instrument != instrument) continue;
    long long lots = static_cast<long long>(u.order.volume);
    if (u.order.direction == "0") {
      held.pos_long += lots;
      held.long_today += lots;
    } else if (u.order.direction == "1") {
      held.pos_short += lots;
      held.short_today += lots;
    }
  }
}

void forget_unbooked(nb::handle self) {
  FrozenState& st = native(self).frozen;
  st.unbooked.clear();
  std::vector<std::string> opens;
  for (const auto& [order_id, u] : st.unbooked_opens) opens.push_back(order_id);
  st.unbooked_opens.clear();
  for (const std::string& order_id : opens) fees::recount_order(self, order_id);
  // Taken in before the link dropped: the broker's rebuilt lots hold them.
  st.fills_on_the_way.clear();
}

}  // namespace vantrel::trader
